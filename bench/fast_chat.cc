/*
 * Runs an HTTP/1.1 exchange over non-blocking sockets in one thread, so the loop's state needs no
 * locks. Listen must succeed before Serve, which hands the socket to a Loop whose Run waits in
 * epoll. Bytes read from a connection collect in its input, ParseRequest cuts requests from it,
 * and Respond puts each answer in the output or, with a latency, in a queue with a due time. A
 * heap of timers wakes the loop to move due replies to the output, and Settle then flushes, rearms
 * or closes the connection.
 */
#include "bench/fast_chat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "common/json_writer.h"
#include "common/unique_fd.h"

namespace bench {

using common::UniqueFd;
namespace {

using Clock = std::chrono::steady_clock;

// Folds only ASCII letters, independent of the locale, because header names and the "close" token
// are matched without regard to case.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ParseRequest needs this for field values: the number in "Content-Length: 42" would otherwise
// start with a space, which from_chars rejects.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A verdict the size of a real model's answer.
std::string VerdictJSON() {
  common::json::Writer w;
  w.BeginObject().Key("recommendation").String("apply");
  w.Key("confidence_score").Int(82);
  w.Key("matching_skills").BeginArray();
  for (const char* s : {"C++", "PostgreSQL", "RabbitMQ", "Linux", "Docker"}) w.String(s);
  w.EndArray().Key("missing_skills").BeginArray().String("Kubernetes").String("Go").EndArray();
  w.Key("experience_match").String("good");
  w.Key("summary").String(
      "Strong backend match: the CV covers the core stack of the posting "
      "(C++, PostgreSQL, messaging on Linux); Kubernetes and Go are not shown.");
  w.Key("improvement_suggestions").BeginArray();
  w.String("Show production experience with Kubernetes");
  w.String("Mention any Go services you have built or maintained");
  w.EndArray().EndObject();
  return w.Take();
}

std::string ChatReplyJSON() {
  common::json::Writer w;
  w.BeginObject().Key("id").String("gen-bench-0001");
  w.Key("provider").String("bench").Key("model").String("bench/model");
  w.Key("object").String("chat.completion").Key("created").Int(1765700000);
  w.Key("choices").BeginArray().BeginObject();
  w.Key("logprobs").BeginObject().EndObject();
  w.Key("finish_reason").String("stop").Key("index").Int(0);
  w.Key("message").BeginObject().Key("role").String("assistant");
  // The verdict goes in as a JSON string, not as a nested object, so its quotes are escaped and a
  // client has to parse twice: the reply first, then this content.
  w.Key("content").String(VerdictJSON()).EndObject();
  w.EndObject().EndArray();
  w.Key("usage").BeginObject().Key("prompt_tokens").Int(1450);
  w.Key("completion_tokens").Int(130).Key("total_tokens").Int(1580).EndObject();
  w.EndObject();
  return w.Take();
}

// Content-Length counts the body's bytes, as for "not found\n", which gives 10. It must be exact,
// since on a kept-alive connection it is the only thing that tells the client where the next
// response starts.
std::string Response(int status, std::string_view reason, std::string_view type,
                     std::string_view body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                  "\r\nContent-Type: " + std::string(type) +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// Adds user and system time over the whole process: 1 s and 200000 µs of user time with 50000 µs
// of system time give 1250000.
std::int64_t CpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

// A reply held back until `due`: the canned chat reply, or `text`.
struct Held {
  Clock::time_point due;
  bool chat = false;
  std::string text;
};

// A reply moves from `held` to `out` and never back. Anything in `out` therefore precedes
// everything in `held`, which keeps responses in request order as HTTP/1.1 requires.
struct Connection {
  UniqueFd fd;
  std::string in;
  std::string out;
  std::deque<Held> held;  // in request order, so `due` never decreases
  bool closeAfterWrite = false;
  bool peerDone = false;     // the peer shut its side; no more reading
  bool watchingOut = false;  // EPOLLOUT is in the epoll set
};

// When a connection's first held reply falls due. A timer outlives a
// connection that closes, and the fd may then belong to a new one; firing
// it there is harmless, since only replies already due go out.
struct Timer {
  Clock::time_point due;
  int fd;
  // Reversed on purpose for std::greater: priority_queue then keeps the earliest due time on top.
  bool operator>(const Timer& other) const { return due > other.due; }
};

// Borrows the listening and signal descriptors, which must outlive it, but owns the epoll set and
// the accepted connections, so destroying it closes them.
class Loop {
 public:
  Loop(int listenFd, int signalFd, std::chrono::milliseconds latency)
      : listenFd_(listenFd), signalFd_(signalFd), latency_(latency) {}

  ChatStats Run() {
    epoll_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    Watch(listenFd_, EPOLLIN, EPOLL_CTL_ADD);
    Watch(signalFd_, EPOLLIN, EPOLL_CTL_ADD);
    epoll_event events[64];
    for (;;) {
      // The events are level-triggered: whatever a handler leaves unread or unwritten is reported
      // again by the next wait. The timeout is computed anew each round because handlers may have
      // added timers.
      const int n = epoll_wait(epoll_.get(), events, 64, Timeout());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        // The signal is not read from the descriptor, as its arrival alone ends the loop. Replies
        // still held at that point are dropped with their connections.
        if (fd == signalFd_) return stats_;
        if (fd == listenFd_) {
          Accept();
        } else {
          Serve(fd, events[i].events);
        }
      }
      // Runs after the whole batch of events, so a reply that came due while they were handled
      // goes out now. Without timers it also saves reading the clock.
      if (!timers_.empty()) ReleaseDue();
    }
    return stats_;
  }

 private:
  void Watch(int fd, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_.get(), op, fd, &ev);
  }

  void Accept() {
    // Takes all waiting connections in one wakeup. This relies on the listening socket being
    // non-blocking: accept4 then fails with EAGAIN when the queue is empty instead of stalling the
    // loop.
    for (;;) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      // Small replies leave at once instead of waiting for earlier data to be acknowledged, which
      // would distort the measured times.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++stats_.connections;
      conns_[fd].fd = UniqueFd(fd);
      Watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }
  }

  void Serve(int fd, std::uint32_t events) {
    Connection& c = conns_[fd];
    bool peerOpen = true;
    // Input is read even if a hangup is reported with it, since the last requests may still sit in
    // the socket buffer.
    if (events & EPOLLIN) {
      peerOpen = ReadInto(c);
      Answer(c);  // what arrived before the peer went still gets its answer
    } else if (events & (EPOLLERR | EPOLLHUP)) {
      peerOpen = false;
    }
    if (!peerOpen && !c.held.empty() && !(events & (EPOLLERR | EPOLLHUP))) {
      // The peer only shut its side: its held replies still go out.
      peerOpen = true;
      // With `closeAfterWrite` set, Settle keeps the connection until both `held` and `out` are
      // empty, then closes it.
      c.peerDone = c.closeAfterWrite = true;
    }
    Settle(fd, c, peerOpen);
  }

  // Sends what the connection has to send, then closes it when it is done
  // or the peer is gone, or else watches it for what it waits for.
  void Settle(int fd, Connection& c, bool peerOpen) {
    // The connection may be erased below, so callers must not touch `c` or an iterator to it after
    // Settle returns.
    const bool writable = Flush(c);
    if (!peerOpen || !writable || (c.closeAfterWrite && c.out.empty() && c.held.empty())) {
      // Replies that will never go out must leave the count too, or every later peak would include
      // them.
      for (const Held& h : c.held) heldChats_ -= h.chat ? 1 : 0;
      conns_.erase(fd);  // closing the fd also drops it from the epoll set
      return;
    }
    // Ask for writability only while output waits, and tell epoll only when
    // that changes: one syscall less per request.
    const bool wantOut = !c.out.empty();
    if (wantOut != c.watchingOut || c.peerDone) {
      // A socket whose peer has shut its side stays readable for good, so keeping EPOLLIN would
      // wake the loop endlessly until the held replies are sent.
      const std::uint32_t in = c.peerDone ? 0u : EPOLLIN;
      Watch(fd, in | (wantOut ? EPOLLOUT : 0u), EPOLL_CTL_MOD);
      c.watchingOut = wantOut;
    }
  }

  // Milliseconds until the next held reply falls due, rounded up; -1 when
  // none is held.
  int Timeout() const {
    if (timers_.empty()) return -1;
    const auto wait = timers_.top().due - Clock::now();
    if (wait <= Clock::duration::zero()) return 0;
    // Rounding down would turn the last 0.4 ms into a timeout of 0 and spin until the reply is
    // due; rounded up, it waits 1 ms at the cost of a slightly late reply.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  }

  // Moves every held reply that is due into its connection's output.
  void ReleaseDue() {
    const Clock::time_point now = Clock::now();
    // Each held chat reply has its own timer. With a latency of 100 ms, requests at 0 and 30 ms on
    // one connection leave timers at 100 and 130 ms; the first releases only the first reply, as
    // the second is not due.
    while (!timers_.empty() && timers_.top().due <= now) {
      const int fd = timers_.top().fd;
      timers_.pop();
      const auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      Connection& c = it->second;
      // An earlier timer may already have sent this reply, or the descriptor may now belong to
      // another connection with later replies.
      if (c.held.empty() || c.held.front().due > now) continue;
      while (!c.held.empty() && c.held.front().due <= now) {
        Held& h = c.held.front();
        if (h.chat) {
          --heldChats_;
          // Measures the loop's own delay: a reply due at 100.0 ms and released at 100.3 ms counts
          // as 300 µs.
          const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - h.due);
          stats_.maxLateUs = std::max(stats_.maxLateUs, static_cast<std::uint64_t>(late.count()));
          c.out += CannedChatResponse();
        } else {
          c.out += h.text;
        }
        c.held.pop_front();
      }
      Settle(fd, c, true);
    }
  }

  // Reads what has arrived; false when the peer is gone.
  static bool ReadInto(Connection& c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(c.fd.get(), buf, sizeof buf);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // An interrupted read counts as drained for now, because epoll reports the remaining bytes
      // again.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;
    }
  }

  // Queues a response for every complete request in the input.
  void Answer(Connection& c) {
    std::size_t offset = 0;
    for (;;) {
      HttpRequest req;
      std::size_t consumed = 0;
      const ParseState state = ParseRequest(std::string_view(c.in).substr(offset), &req, &consumed);
      // The partial request stays in the input and is parsed again from its start when more bytes
      // arrive.
      if (state == ParseState::kIncomplete) break;
      if (state == ParseState::kBad) {
        Reply(c, Response(400, "Bad Request", "text/plain", "bad request\n"));
        c.closeAfterWrite = true;
        break;
      }
      Respond(req, c);
      offset += consumed;
      if (req.close) {
        c.closeAfterWrite = true;
        break;
      }
    }
    // Erased once, after the loop, because the views in `req` point into this buffer. If a
    // 300-byte request is followed by 120 bytes of the next, offset is 300 and those 120 bytes
    // remain.
    c.in.erase(0, offset);
  }

  void Respond(const HttpRequest& req, Connection& c) {
    if (req.method == "POST" && req.target.ends_with("/chat/completions")) {
      ++stats_.requests;
      stats_.bodyBytes += req.body.size();
      if (latency_.count() == 0) {
        // The latency is fixed for the loop's lifetime, so with zero nothing is ever held and
        // appending directly keeps the order.
        c.out += CannedChatResponse();
        return;
      }
      // A constant latency on a steady clock makes each due time at least as late as the one
      // before it, so the front of the queue is always the next to go.
      c.held.push_back({.due = Clock::now() + latency_, .chat = true, .text = {}});
      timers_.push({c.held.back().due, c.fd.get()});
      stats_.peakHeld = std::max(stats_.peakHeld, ++heldChats_);
    } else if (req.method == "GET" && req.target == "/stats") {
      Reply(c, Response(200, "OK", "text/plain", StatsLine(stats_) + "\n"));
      // The peaks start over, so that each stats request covers the time
      // since the one before it.
      stats_.peakHeld = heldChats_;
      stats_.maxLateUs = 0;
    } else {
      Reply(c, Response(404, "Not Found", "text/plain", "not found\n"));
    }
  }

  // Queues a reply due at once: behind the held ones, if any.
  static void Reply(Connection& c, std::string text) {
    if (c.held.empty()) {
      c.out += text;
    } else {
      // Taking the last reply's due time needs no timer of its own, since the timer of the chat
      // reply ahead releases both.
      c.held.push_back({.due = c.held.back().due, .chat = false, .text = std::move(text)});
    }
  }

  // Writes what it can; false when the peer is gone.
  static bool Flush(Connection& c) {
    while (!c.out.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
      // end the process.
      const ssize_t n = send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      // Returns true with output left over; Settle sees that and asks for EPOLLOUT to continue
      // later.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (n <= 0) return false;
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
  }

  int listenFd_;
  int signalFd_;
  std::chrono::milliseconds latency_;
  UniqueFd epoll_;
  std::unordered_map<int, Connection> conns_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t heldChats_ = 0;  // chat replies held back right now
  ChatStats stats_;
};

}  // namespace

// Keeps no state between calls, so the caller passes the same start again after kIncomplete.
// `*consumed` is written only on kComplete, while the request's fields may be partly filled on
// other outcomes.
ParseState ParseRequest(std::string_view input, HttpRequest* request, std::size_t* consumed) {
  const std::size_t headEnd = input.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return ParseState::kIncomplete;
  std::string_view head = input.substr(0, headEnd);

  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t sp1 = line.find(' ');
  // For "POST /v1/chat/completions HTTP/1.1", sp1 is 4 and sp2 is 25, so the target is the 20
  // characters from position 5. Without a first space the search starts at npos and finds nothing.
  const std::size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return ParseState::kBad;
  request->method = line.substr(0, sp1);
  request->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request->close = false;

  std::size_t length = 0;
  head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view field = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return ParseState::kBad;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = Trim(field.substr(colon + 1));
    if (IEquals(name, "Content-Length")) {
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The whole value must be digits: an empty value, a sign, trailing text or a number too
      // large for size_t all make the request kBad.
      if (ec != std::errc() || p != value.data() + value.size()) return ParseState::kBad;
    } else if (IEquals(name, "Transfer-Encoding")) {
      return ParseState::kBad;
    } else if (IEquals(name, "Connection") && IEquals(value, "close")) {
      request->close = true;
    }
  }
  const std::size_t bodyStart = headEnd + 4;
  // Subtracting cannot wrap, as the input holds at least the head and its blank line, whereas
  // bodyStart + length could overflow for a huge length.
  if (input.size() - bodyStart < length) return ParseState::kIncomplete;
  request->body = input.substr(bodyStart, length);
  *consumed = bodyStart + length;
  return ParseState::kComplete;
}

const std::string& CannedChatResponse() {
  // Built on the first call and then shared, so sending a reply costs only a copy of its bytes.
  static const std::string response = Response(200, "OK", "application/json", ChatReplyJSON());
  return response;
}

bool FastChatServer::Listen(int port, std::string* error) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof addr;
  // Reads back the address actually bound, because with port 0 the kernel chooses the port during
  // bind.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Ownership passes to the member only once everything has succeeded; on the earlier returns
  // UniqueFd closes the socket.
  listenFd_ = fd.release();
  return true;
}

ChatStats FastChatServer::Serve() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // The signals must be blocked before they can be read through the signalfd; otherwise their
  // default action would end the process before the final counters are returned.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  UniqueFd signals(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
  // Takes the socket over from the member, so it closes when this returns, and serving again needs
  // another Listen.
  UniqueFd listening(listenFd_);
  listenFd_ = -1;
  return Loop(listening.get(), signals.get(), latency_).Run();
}

// The counters come from the snapshot passed in, but the CPU time is read at the moment of the
// call.
std::string StatsLine(const ChatStats& stats) {
  return "requests=" + std::to_string(stats.requests) +
         " connections=" + std::to_string(stats.connections) +
         " body_bytes=" + std::to_string(stats.bodyBytes) +
         " peak_held=" + std::to_string(stats.peakHeld) +
         " max_late_us=" + std::to_string(stats.maxLateUs) +
         " cpu_us=" + std::to_string(CpuMicros());
}

}  // namespace bench
