#include "infrastructure/rabbitmq/exception.h"

#include <string>

#include "common/quote.h"

namespace rabbitmq {

common::Error Exception(int code, std::string_view reason) {
  return common::Error("Exception (" + std::to_string(code) + ") Reason: " + common::Quote(reason));
}

common::Error NotOpen() { return Exception(kChannelError, "channel/connection is not open"); }

}  // namespace rabbitmq
