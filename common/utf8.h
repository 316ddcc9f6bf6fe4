#ifndef FITSWEEP_COMMON_UTF8_H_
#define FITSWEEP_COMMON_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// One step of UTF-8 decoding: the code point at the front of `s` and how many
// bytes it takes. An invalid or truncated sequence (overlong forms and
// surrogates included) gives `valid` false and a length of 1, so that callers
// can treat that byte on its own.
struct UTF8Step {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};
UTF8Step DecodeUTF8(std::string_view s);

// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar
// value (at most U+10FFFF, no surrogate).
void AppendUtf8(std::string& out, char32_t code_point);

}  // namespace common

#endif  // FITSWEEP_COMMON_UTF8_H_
