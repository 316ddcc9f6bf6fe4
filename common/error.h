#ifndef FITSWEEP_COMMON_ERROR_H_
#define FITSWEEP_COMMON_ERROR_H_

#include <expected>
#include <string>
#include <string_view>

namespace common {

// What kind of failure an error is, set where it is born (from an HTTP
// status, a SQLSTATE, an AMQP reply code) so that callers far away decide by
// it rather than by the text.
enum class ErrorCode {
  kUnknown,         // nothing more is known; never retried
  kInvalid,         // the request or a value was refused as it stands
  kNotFound,        // what was asked for does not exist
  kAccountRefused,  // the account or its credentials were refused
  kUnavailable,     // the other side could not be reached or failed; may pass
  kTimedOut,        // a bound on the wait was reached; may pass
  kMalformed,       // a reply came but could not be used; another may do
  kSessionEnded,    // the database session a statement was meant for has
                    // ended (with the locks it held); nothing was sent
};

// The code's name in lower case with blanks ("account refused"), for test
// messages and logs that want it.
std::string_view ErrorCodeName(ErrorCode code);

// An error value: the text that is shown and its kind. Errors are passed up
// as values; nothing in this program throws across package borders.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  // "<context>: <inner text>", of the inner error's kind.
  static Error Wrap(std::string_view context, const Error& inner);

  ErrorCode code() const { return code_; }

  // The whole text, the text of wrapped errors included.
  const std::string& message() const { return message_; }

  bool operator==(const Error& other) const = default;

 private:
  ErrorCode code_ = ErrorCode::kUnknown;
  std::string message_;
};

// The result of an operation that yields no value.
using Status = std::expected<void, Error>;

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

}  // namespace common

#endif  // FITSWEEP_COMMON_ERROR_H_
