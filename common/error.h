#ifndef FITSWEEP_COMMON_ERROR_H_
#define FITSWEEP_COMMON_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace common {

// An error value: the text that is shown, and optionally the inner error that
// it wraps, kept for inspection. Errors are passed up as values; nothing in
// this program throws across package borders.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "<context>: <inner text>", keeping `inner` available through inner().
  static Error Wrap(std::string_view context, Error inner);

  // "<context>: <inner text>", keeping only the text of `inner`.
  static Error WrapText(std::string_view context, const Error& inner);

  // The whole text, inner errors included.
  const std::string& message() const { return message_; }

  // The wrapped error, or nullptr when this error keeps none.
  const Error* inner() const { return inner_.get(); }

  bool operator==(const Error& other) const = default;

 private:
  std::string message_;
  std::shared_ptr<const Error> inner_;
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
