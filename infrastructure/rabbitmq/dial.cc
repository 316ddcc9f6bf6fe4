/*
 * Opens a TCP connection to a host within one overall deadline. DialTCP resolves the name, then
 * hands each address in turn to connectOne, which starts a non-blocking connect and polls for its
 * end; the first success is returned. The deadline is absolute and shared, so time spent on one
 * address is gone for those after it.
 */
#include "infrastructure/rabbitmq/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace rabbitmq {
namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Rounds down to whole milliseconds. A past deadline gives 0, so poll checks once and returns; a
// negative value would make it wait without limit.
int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Connects one address; returns 0 or an errno value.
int connectOne(const addrinfo& a, Clock::time_point deadline, common::UniqueFd& out) {
  common::UniqueFd fd(
      ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
  if (fd.get() < 0) return errno;
  if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    do {
      // The wait is computed afresh each time, so repeated signals cannot stretch it past the
      // deadline.
      n = ::poll(&p, 1, millisUntil(deadline));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the attempt has ended; SO_ERROR tells how, with 0 for success.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  out = std::move(fd);
  return 0;
}

}  // namespace

common::Result<common::UniqueFd> DialTCP(const std::string& host, int port,
                                         Clock::time_point deadline) {
  // Used in error texts only. An IPv6 host gets brackets: ::1 and port 5672 give [::1]:5672.
  const std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return common::Fail(common::ErrorCode::kUnavailable,
                        "dial tcp " + address + ": lookup " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  int err = EHOSTUNREACH;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    common::UniqueFd fd;
    // Overwritten on each pass, so the last address tried decides which error is returned.
    err = connectOne(*a, deadline, fd);
    if (err == 0) return fd;
    if (Clock::now() >= deadline) break;
  }
  if (err == ETIMEDOUT) {
    return common::Fail(common::ErrorCode::kTimedOut, "dial tcp " + address + ": i/o timeout");
  }
  return common::Fail(common::ErrorCode::kUnavailable,
                      "dial tcp " + address + ": connect: " + std::strerror(err));
}

}  // namespace rabbitmq
