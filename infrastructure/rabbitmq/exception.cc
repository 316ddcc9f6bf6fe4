#include "infrastructure/rabbitmq/exception.h"

#include <string>

#include "common/quote.h"

namespace rabbitmq {
namespace {

// The AMQP reply code of an operation on a closed channel or connection.
constexpr int kChannelError = 504;

}  // namespace

common::Error Exception(int code, std::string_view reason) {
  return common::Error("Exception (" + std::to_string(code) + ") Reason: " + common::Quote(reason));
}

common::Error NotOpen() { return Exception(kChannelError, "channel/connection is not open"); }

}  // namespace rabbitmq
