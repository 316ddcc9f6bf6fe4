// libFuzzer target for the env-file reader: arbitrary bytes must never crash
// or hang it, and what it accepts must hold up to the format's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infrastructure/envparse.h"

namespace {

// A name is ASCII letters, digits, "_", "." and blanks, with no blank at its
// end; the UTF-8 blanks U+0085 and U+00A0 take two bytes.
bool IsWellFormedName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = name[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ') {
      continue;
    }
    if (c == 0xC2 && i + 1 < name.size() && (name[i + 1] == '\x85' || name[i + 1] == '\xA0')) {
      ++i;
      continue;
    }
    return false;
  }
  if (name.empty()) return true;
  const char last = name.back();
  return last != ' ' && last != '\t' && last != '\v' && last != '\f' && last != '\r' &&
         last != '\x85' && last != '\xA0';
}

// The same content with CR LF line ends: every LF that has no CR before it
// gets one.
std::string WithCrLf(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto pairs = infrastructure::ParseEnv(content);
  if (pairs) {
    for (const auto& [name, value] : *pairs) {
      if (!IsWellFormedName(name)) std::abort();
    }
  }
  // CR LF and LF line ends read the same.
  if (infrastructure::ParseEnv(WithCrLf(content)) != pairs) std::abort();
  return 0;
}
