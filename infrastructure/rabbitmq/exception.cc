#include "infrastructure/rabbitmq/exception.h"

#include <string>

#include "common/quote.h"

namespace rabbitmq {
namespace {

// The AMQP reply code of an operation on a closed channel or connection.
constexpr int kChannelError = 504;

}  // namespace

common::ErrorCode ReplyCodeKind(int code) {
  using common::ErrorCode;
  switch (code) {
    case kAccessRefused:
      return ErrorCode::kAccountRefused;
    case 404:  // NOT_FOUND
      return ErrorCode::kNotFound;
    case 320:  // CONNECTION_FORCED
    case 405:  // RESOURCE_LOCKED
    case kChannelError:
    case 506:  // RESOURCE_ERROR
    case 541:  // INTERNAL_ERROR
      return ErrorCode::kUnavailable;
    case 311:  // CONTENT_TOO_LARGE
    case 312:  // NO_ROUTE
    case 313:  // NO_CONSUMERS
    case 402:  // INVALID_PATH
    case 406:  // PRECONDITION_FAILED
    case 501:  // FRAME_ERROR
    case 502:  // SYNTAX_ERROR
    case 503:  // COMMAND_INVALID
    case 505:  // UNEXPECTED_FRAME
    case 530:  // NOT_ALLOWED
    case 540:  // NOT_IMPLEMENTED
      return ErrorCode::kInvalid;
    default:
      return ErrorCode::kUnknown;
  }
}

common::Error Exception(int code, std::string_view reason) {
  return common::Error(ReplyCodeKind(code),
                       "Exception (" + std::to_string(code) + ") Reason: " + common::Quote(reason));
}

common::Error NotOpen() { return Exception(kChannelError, "channel/connection is not open"); }

}  // namespace rabbitmq
