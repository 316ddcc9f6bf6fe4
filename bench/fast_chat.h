#ifndef FITSWEEP_BENCH_FAST_CHAT_H_
#define FITSWEEP_BENCH_FAST_CHAT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// What the server has done since it started.
struct ChatStats {
  std::uint64_t requests = 0;     // chat-completions requests received
  std::uint64_t connections = 0;  // TCP connections accepted
  std::uint64_t bodyBytes = 0;    // request body bytes of those requests
  // With a latency, since the last GET /stats (or the start): the most chat
  // replies held back at one time, and the longest a reply went out after
  // its due time (the server's own lag).
  std::uint64_t peakHeld = 0;
  std::uint64_t maxLateUs = 0;
};

// One HTTP/1.1 request as far as the server cares about it.
struct HttpRequest {
  std::string_view method;
  std::string_view target;
  std::string_view body;
  bool close = false;  // "Connection: close" was asked for
};

// The outcome of looking for one request at the start of `input`.
enum class ParseState { kIncomplete, kComplete, kBad };

// Parses the request at the start of `input`. On kComplete `*request` points
// into `input` and `*consumed` is the request's length, body included. A
// request without Content-Length has no body; chunked bodies are kBad (the
// clients measured here always send a length).
ParseState ParseRequest(std::string_view input, HttpRequest* request, std::size_t* consumed);

// The complete HTTP response that every chat-completions request gets: a
// 200 reply whose first choice carries a fixed, valid fit verdict.
const std::string& CannedChatResponse();

// A single-threaded epoll HTTP/1.1 server on 127.0.0.1 with keep-alive. It
// answers POST .../chat/completions with CannedChatResponse() without
// reading the body's content, and GET /stats with StatsLine(), whose CPU
// time lets a benchmark tell the server's cost apart from the client's.
// With a latency it holds each chat reply back that long, the way a model
// takes its time, on any number of connections at once; a reply that
// follows a held one on the same connection waits behind it.
class FastChatServer {
 public:
  // How long after its request each chat reply goes out; zero (the default)
  // answers at once. Set before Serve.
  void set_latency(std::chrono::milliseconds latency) { latency_ = latency; }

  // Listens on `port` (0 picks a free one). Returns false with `*error` set
  // when the socket cannot be set up.
  bool Listen(int port, std::string* error);

  // The port it listens on, after Listen.
  int port() const { return port_; }

  // Serves until SIGINT or SIGTERM arrives (both are blocked in the calling
  // thread and read through a signalfd). Returns the final counters.
  ChatStats Serve();

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::chrono::milliseconds latency_{0};
};

// "requests=R connections=C body_bytes=B peak_held=P max_late_us=M
// cpu_us=U": the counters and this process's user+system CPU time so far.
std::string StatsLine(const ChatStats& stats);

}  // namespace bench

#endif  // FITSWEEP_BENCH_FAST_CHAT_H_
