#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_DIAL_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_DIAL_H_

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace rabbitmq {

// Connects by TCP to host:port, trying each address the name resolves to,
// and gives up at `deadline`. The socket comes back non-blocking with
// Nagle's delay off. Errors carry the operating system's text, for example
// "dial tcp 127.0.0.1:1: connect: Connection refused".
common::Result<common::UniqueFd> DialTCP(const std::string& host, int port,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_DIAL_H_
