#include "tests/e2e/faulty_chat_server.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "tests/standin/chat_standin.h"

namespace e2e {
namespace {

// One request read off the connection: the body is all the stand-in needs.
// Nothing when the client closed the connection first.
std::optional<std::string> ReadRequestBody(int fd) {
  std::string data;
  char buf[16384];
  std::size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  for (std::size_t at = data.find("\r\n"); at < headerEnd; at = data.find("\r\n", at + 2)) {
    constexpr char kName[] = "content-length:";
    if (strncasecmp(data.c_str() + at + 2, kName, sizeof kName - 1) == 0) {
      length = std::strtoul(data.c_str() + at + 2 + sizeof kName - 1, nullptr, 10);
    }
  }
  std::string body = data.substr(headerEnd + 4);
  while (body.size() < length) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return body;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Head(const standin::Reply& reply) {
  const char* reason = reply.status == 200 ? "OK" : reply.status == 502 ? "Bad Gateway" : "Error";
  return "HTTP/1.1 " + std::to_string(reply.status) + " " + reason +
         "\r\nContent-Type: " + reply.contentType +
         "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
}

}  // namespace

FaultyChatServer::FaultyChatServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultyChatServer::~FaultyChatServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  // No thread is added once the acceptor is gone.
  for (std::thread& t : threads_) t.join();
  close(listener_);
}

std::string FaultyChatServer::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1";
}

void FaultyChatServer::AcceptLoop() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    connections_.insert(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FaultyChatServer::Serve(int fd) {
  while (std::optional<std::string> body = ReadRequestBody(fd)) {
    if (body->find("[standin:reset]") != std::string::npos) {
      // Closing with a zero linger time sends RST instead of FIN.
      const linger abort{.l_onoff = 1, .l_linger = 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
    const standin::Reply reply = standin::Answer(*body);
    if (body->find("[standin:cut]") != std::string::npos) {
      SendAll(fd, Head(reply) + reply.body.substr(0, reply.body.size() / 2));
      break;
    }
    if (!SendAll(fd, Head(reply) + reply.body)) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  connections_.erase(fd);
  close(fd);
}

}  // namespace e2e
