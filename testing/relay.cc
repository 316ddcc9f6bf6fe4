#include "testing/relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fitsweep_testing {

StallingRelay::StallingRelay(int serverPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("StallingRelay: cannot listen on loopback");
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, serverPort] { Serve(serverPort); });
}

StallingRelay::~StallingRelay() {
  done_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      t = std::move(threads_.back());
      threads_.pop_back();
    }
    t.join();
  }
  std::lock_guard lock(mu_);
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

void StallingRelay::Serve(int serverPort) {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(serverPort));
  std::lock_guard lock(mu_);
  sockets_ = {client, server};
  if (done_ || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  threads_.emplace_back([this, client, server] { Pump(client, server); });
  threads_.emplace_back([this, client, server] { Pump(server, client); });
}

void StallingRelay::Pump(int from, int to) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    if (stalled_) continue;  // swallowed by the silent network
    if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace fitsweep_testing
