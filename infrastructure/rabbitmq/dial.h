#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_DIAL_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_DIAL_H_

#include <chrono>
#include <string>

#include "common/error.h"

namespace rabbitmq {

// An open socket descriptor, closed when dropped unless released.
class SocketFd {
 public:
  explicit SocketFd(int fd = -1) : fd_(fd) {}
  SocketFd(SocketFd&& other) noexcept : fd_(other.Release()) {}
  SocketFd& operator=(SocketFd&& other) noexcept;
  ~SocketFd();

  int Get() const { return fd_; }
  // Hands the descriptor over; this object no longer closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Connects by TCP to host:port, trying each address the name resolves to,
// and gives up at `deadline`. The socket comes back non-blocking with
// Nagle's delay off. Errors carry the operating system's text, for example
// "dial tcp 127.0.0.1:1: connect: Connection refused".
common::Result<SocketFd> DialTCP(const std::string& host, int port,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_DIAL_H_
