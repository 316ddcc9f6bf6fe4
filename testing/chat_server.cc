#include "testing/chat_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fitsweep_testing {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

std::string Head(const HttpReply& reply) {
  return "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
         "\r\nContent-Type: " + reply.contentType +
         "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
}

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

// One accepted connection, plain or TLS, and the bytes read but not used
// yet.
class ChatServer::Connection {
 public:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() { SSL_free(ssl_); }

  int fd() const { return fd_; }

  // The next request, read whole; nothing when the client closed the
  // connection or sent what isn't HTTP.
  std::optional<HttpRequest> ReadRequest() {
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    HttpRequest request;
    const std::string_view head(pending_.data(), headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const std::size_t space1 = requestLine.find(' ');
    const std::size_t space2 = requestLine.find(' ', space1 + 1);
    if (space1 == std::string_view::npos || space2 == std::string_view::npos) return std::nullopt;
    request.method = requestLine.substr(0, space1);
    request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    std::size_t length = 0;
    while (lineEnd != std::string_view::npos) {
      const std::size_t from = lineEnd + 2;
      lineEnd = head.find("\r\n", from);
      const std::string_view line = head.substr(from, lineEnd - from);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name(line.substr(0, colon));
      const std::string value(Trim(line.substr(colon + 1)));
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
      request.headers.emplace(name, value);
    }
    const std::size_t total = headEnd + 4 + length;
    while (pending_.size() < total) {
      if (!Fill()) return std::nullopt;
    }
    request.raw = pending_.substr(0, total);
    request.body = pending_.substr(headEnd + 4, length);
    pending_.erase(0, total);
    return request;
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ssl_ != nullptr
                            ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                            : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  bool Fill() {
    char buf[65536];
    const ssize_t n =
        ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  SSL* ssl_;
  std::string pending_;
};

ChatServer::ChatServer(Handler handler, const ChatServerOptions& options) {
  if (!handler) handler = [](const HttpRequest&) { return HttpReply{.body = "{}"}; };
  handler_ = std::move(handler);
  if (!options.certFile.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr ||
        SSL_CTX_use_certificate_file(tls_, options.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      Die("ChatServer: cannot load the certificate");
    }
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(options.port));
  socklen_t len = sizeof addr;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("ChatServer: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ChatServer::~ChatServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    released_ = true;
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  // No thread is added once the acceptor is gone.
  for (std::thread& t : threads_) t.join();
  close(listener_);
  SSL_CTX_free(tls_);
}

std::string ChatServer::URL(const std::string& path) const {
  return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

void ChatServer::Handle(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void ChatServer::Reply(int status, std::string body) {
  Handle([status, body = std::move(body)](const HttpRequest&) {
    return HttpReply{.status = status, .body = body};
  });
}

void ChatServer::SetModels(int status, std::string body) {
  std::lock_guard lock(mu_);
  models_ = HttpReply{.status = status, .body = std::move(body)};
}

void ChatServer::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

bool ChatServer::AwaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return held_; });
}

void ChatServer::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<HttpRequest> ChatServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::set<int> ChatServer::ClientPorts() const {
  std::set<int> ports;
  for (const HttpRequest& r : Requests()) ports.insert(r.clientPort);
  return ports;
}

int ChatServer::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

int ChatServer::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return maxInFlight_;
}

void ChatServer::AcceptLoop() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    connections_.insert(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ChatServer::Serve(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
  }
  Connection conn(fd, ssl);
  if (ssl == nullptr || SSL_accept(ssl) == 1) {
    while (std::optional<HttpRequest> request = conn.ReadRequest()) {
      const auto arrived = std::chrono::steady_clock::now();
      request->clientPort = ntohs(peer.sin_port);
      const bool closeAfter = strcasecmp(request->Header("Connection").c_str(), "close") == 0;
      const std::string_view path =
          std::string_view(request->target).substr(0, request->target.find('?'));
      const bool listing = request->method == "GET" && path.ends_with("/models");
      Handler handler;
      HttpReply models;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
        handler = handler_;
        models = models_;
      }
      const bool keep = Answer(conn, listing ? models : handler(*request), arrived);
      {
        std::lock_guard lock(mu_);
        --inFlight_;
      }
      if (!keep || closeAfter) break;
    }
  }
  std::lock_guard lock(mu_);
  connections_.erase(fd);
  close(fd);
}

bool ChatServer::Answer(Connection& conn, const HttpReply& reply,
                        std::chrono::steady_clock::time_point arrived) {
  if (reply.reset) {
    // Closing with a zero linger time sends RST instead of FIN.
    const linger abort{.l_onoff = 1, .l_linger = 0};
    setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    return false;
  }
  {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, arrived + delay_, [this] { return stopping_; });
  }
  const std::string head = Head(reply);
  if (reply.cutAfter) {
    conn.WriteAll(head + reply.body.substr(0, *reply.cutAfter));
    if (reply.hold) WaitForRelease();
    return false;
  }
  if (reply.hold) WaitForRelease();
  return conn.WriteAll(head + reply.body);
}

void ChatServer::WaitForRelease() {
  std::unique_lock lock(mu_);
  if (released_) return;
  held_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return released_; });
}

}  // namespace fitsweep_testing
