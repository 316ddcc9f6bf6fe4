#include "testing/relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace fitsweep_testing {
namespace {

// Closes the socket behind `fd` with SO_LINGER 0, which sends the peer a
// reset. The number is taken over by a placeholder socket, so that it stays
// the relay's to shut down and close like the others.
void resetSocket(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  const int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::dup3(placeholder, fd, O_CLOEXEC);
  ::close(placeholder);
}

}  // namespace

Relay::Relay(int serverPort, Tap tap) : tap_(std::move(tap)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("Relay: cannot listen on loopback");
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, serverPort] { serve(serverPort); });
}

Relay::~Relay() {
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

void Relay::serve(int serverPort) {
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
  threads_.emplace_back([this, client, server] { pump(client, server, true); });
  threads_.emplace_back([this, client, server] { pump(server, client, false); });
}

void Relay::pump(int from, int to, bool fromClient) {
  char buf[65536];
  std::string pending;  // a frame from the server not complete yet
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    if (stalled_) continue;  // swallowed by the silent network
    if (tap_) tap_(fromClient, std::string_view(buf, static_cast<std::size_t>(n)));
    if (fromClient && resetBudget_ >= 0 && resetBudget_.fetch_sub(n) <= n) {
      resetSocket(from);
      break;
    }
    if (!fromClient && holdMethod_ != 0) {
      pending.append(buf, static_cast<std::size_t>(n));
      if (!passFrames(pending, to)) break;
      continue;
    }
    if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(to, SHUT_WR);
}

bool Relay::passFrames(std::string& pending, int to) {
  constexpr std::size_t kHeader = 7;  // type, channel, payload size
  std::size_t done = 0;
  while (pending.size() - done >= kHeader) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<std::uint8_t>(pending[done + i]));
    };
    const std::size_t size = byte(3) << 24 | byte(4) << 16 | byte(5) << 8 | byte(6);
    const std::size_t frame = kHeader + size + 1;
    if (pending.size() - done < frame) break;
    const bool method = byte(0) == 1 && size >= 4;
    if (method && (byte(7) << 24 | byte(8) << 16 | byte(9) << 8 | byte(10)) == holdMethod_) {
      ++held_;
    } else if (::send(to, pending.data() + done, frame, MSG_NOSIGNAL) !=
               static_cast<ssize_t>(frame)) {
      return false;
    }
    done += frame;
  }
  pending.erase(0, done);
  return true;
}

}  // namespace fitsweep_testing
