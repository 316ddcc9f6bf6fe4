#ifndef FITSWEEP_COMMON_ERROR_H_
#define FITSWEEP_COMMON_ERROR_H_

#include <expected>
#include <string>
#include <string_view>

namespace common {

// An error value: the text that is shown. Errors are passed up as values;
// nothing in this program throws across package borders.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "<context>: <inner text>". Only the text of `inner` is kept: nothing
  // inspects a wrapped error.
  static Error Wrap(std::string_view context, const Error& inner);

  // The whole text, the text of wrapped errors included.
  const std::string& message() const { return message_; }

  bool operator==(const Error& other) const = default;

 private:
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

}  // namespace common

#endif  // FITSWEEP_COMMON_ERROR_H_
