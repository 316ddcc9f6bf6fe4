#include "testing/starting_up_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fitsweep_testing {
namespace {

// Reads the client's start-up message: a 32-bit length, itself included,
// and the rest. False when the client went away first.
bool ReadStartupMessage(int fd) {
  std::uint32_t length = 0;
  if (recv(fd, &length, sizeof length, MSG_WAITALL) != sizeof length) return false;
  length = ntohl(length);
  if (length < sizeof length || length > 10000) return false;
  std::string rest(length - sizeof length, '\0');
  return recv(fd, rest.data(), rest.size(), MSG_WAITALL) == static_cast<ssize_t>(rest.size());
}

// An ErrorResponse message: 'E', its length, then the fields, each a type
// byte and a NUL-terminated text, and a closing NUL.
std::string StartingUpError() {
  std::string fields;
  for (const auto& [type, text] :
       {std::pair{'S', "FATAL"}, std::pair{'V', "FATAL"}, std::pair{'C', "57P03"},
        std::pair{'M', "the database system is starting up"}}) {
    fields += type;
    fields += text;
    fields += '\0';
  }
  fields += '\0';
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(fields.size() + 4));
  return "E" + std::string(reinterpret_cast<const char*>(&length), sizeof length) + fields;
}

}  // namespace

StartingUpServer::StartingUpServer(int port, int held) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The stopped server's closed connections may still linger on the port.
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0) {
    std::abort();
  }
  thread_ = std::thread([this, held] { Serve(held); });
}

StartingUpServer::~StartingUpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
    // Wakes an accept() that still waits.
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  }
  thread_.join();
}

void StartingUpServer::Serve(int held) {
  const int listener = listener_;
  const std::string answer = StartingUpError();
  for (int attempt = 1; attempt <= held; ++attempt) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    if (attempt < held) {
      ReadStartupMessage(fd);
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(fd);
      continue;
    }
    ReadStartupMessage(fd);
    std::unique_lock<std::mutex> lock(mu_);
    close(listener);
    listener_ = -1;
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  close(listener);
  listener_ = -1;
}

bool StartingUpServer::AwaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return arrived_; });
}

void StartingUpServer::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  changed_.notify_all();
}

}  // namespace fitsweep_testing
