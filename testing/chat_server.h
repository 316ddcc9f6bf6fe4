#ifndef FITSWEEP_TESTING_CHAT_SERVER_H_
#define FITSWEEP_TESTING_CHAT_SERVER_H_

// The recording stand-in for the chat-completions service that every test
// talks to: HTTP/1.1 (or HTTPS) on a loopback port, served on bare sockets
// so that it can also break a connection the way a network or a failing
// proxy does, which an HTTP library won't.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace fitsweep_testing {

// One request as the server received it.
struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  // Names as sent; values without the blanks around them.
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string raw;     // every byte of the request as it came, head and body
  int clientPort = 0;  // the client's end of its connection

  // The value of the first header called `name` in any case, or empty.
  std::string Header(std::string_view name) const;
};

// The answer to one request, and how it goes out.
struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Resets the connection once the request is in, with no reply.
  bool reset = false;
  // Sends the head and only this many bytes of the body, then closes the
  // connection.
  std::optional<std::size_t> cutAfter = std::nullopt;
  // Waits for ChatServer::Release() before going out; a cut reply waits
  // after its bytes, before the close.
  bool hold = false;
};

struct ChatServerOptions {
  int port = 0;  // 0: any free port
  // Both set: HTTPS with the certificate and key in these PEM files.
  std::string certFile;
  std::string keyFile;
};

class ChatServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Starts serving on 127.0.0.1, answering each request with `handler`
  // (without one, 200 and "{}") on a thread of the request's connection;
  // connections stay open for as many requests as the client sends. Aborts
  // the process when it can't listen or load the certificate.
  explicit ChatServer(Handler handler = {}, const ChatServerOptions& options = {});
  // Lets held replies go, ends every connection and waits for its threads.
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  int port() const { return port_; }

  // "http://127.0.0.1:<port>" (https with a certificate) and then `path`.
  std::string URL(const std::string& path = "/api/v1") const;

  // Answers every later request with `handler`.
  void Handle(Handler handler);

  // Answers every later request with `status` and `body`.
  void Reply(int status, std::string body);

  // Answers every later GET of a path ending in "/models" with `status` and
  // `body`, whatever the handler. Until then such a GET gets 200 and a
  // listing of the one model "test/model".
  void SetModels(int status, std::string body);

  // Sends each later reply no sooner than `delay` after its request came
  // in, as a slow service would.
  void SetReplyDelay(std::chrono::milliseconds delay);

  // Waits until a reply is held; false when none was within `limit`.
  bool AwaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Lets the held replies go, and every later one at once.
  void Release();

  // Every request so far, in the order they came in.
  std::vector<HttpRequest> Requests() const;

  // The client ports that requests came from: one per TCP connection.
  std::set<int> ClientPorts() const;

  // How many requests are being answered now: each from its last byte in
  // until its reply is out or its connection is given up.
  int InFlight() const;

  // The most requests that were in flight at once.
  int MaxInFlight() const;

 private:
  class Connection;

  void AcceptLoop();
  void Serve(int fd);
  // Sends `reply` to the request that came in at `arrived`; false when the
  // connection must close afterwards.
  bool Answer(Connection& conn, const HttpReply& reply,
              std::chrono::steady_clock::time_point arrived);
  // Blocks while replies are held and the server runs.
  void WaitForRelease();

  int listener_ = -1;
  int port_ = 0;
  ssl_ctx_st* tls_ = nullptr;  // an HTTPS server's TLS settings
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Handler handler_;
  HttpReply models_{.body = R"({"data":[{"id":"test/model","object":"model"}],"object":"list"})"};
  std::chrono::milliseconds delay_{0};
  bool released_ = false;
  bool held_ = false;  // a reply has been held
  bool stopping_ = false;
  std::vector<HttpRequest> requests_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::set<int> connections_;
  std::vector<std::thread> threads_;
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_CHAT_SERVER_H_
