#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_BYTES_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_BYTES_H_

#include <amqp.h>

#include <string_view>

namespace rabbitmq {

// rabbitmq-c's byte-string view of `s`, for the duration of one call; the
// library only reads through it.
inline amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// The bytes of a rabbitmq-c byte string as text.
inline std::string_view View(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_BYTES_H_
