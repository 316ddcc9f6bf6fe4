/*
 * Turns error kinds into text and puts a context in front of an error's message without changing
 * its kind.
 */
#include "common/error.h"

namespace common {

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kUnknown:
      return "unknown";
    case ErrorCode::kInvalid:
      return "invalid";
    case ErrorCode::kNotFound:
      return "not found";
    case ErrorCode::kAccountRefused:
      return "account refused";
    case ErrorCode::kUnavailable:
      return "unavailable";
    case ErrorCode::kTimedOut:
      return "timed out";
    case ErrorCode::kMalformed:
      return "malformed";
    case ErrorCode::kSessionEnded:
      return "session ended";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

Error Error::Wrap(std::string_view context, const Error& inner) {
  return Error(inner.code(), std::string(context) + ": " + inner.message());
}

}  // namespace common
