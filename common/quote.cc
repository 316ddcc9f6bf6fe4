#include "common/quote.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/utf8.h"

namespace common {
namespace {

// Inclusive ranges of code points, in ascending order.
struct Range {
  char32_t lo;
  char32_t hi;
};

constexpr Range kPrintable[] = {
#include "common/printable_ranges.inc"
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t cp) {
  // The last range that starts at or before cp is the only one that may hold it.
  const Range* after = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                        [](char32_t c, const Range& r) { return c < r.lo; });
  return after != std::begin(kPrintable) && cp <= after[-1].hi;
}

void AppendHex(std::string& out, const char* format, unsigned value) {
  char buf[12];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const UTF8Step step = DecodeUTF8(s);
    const char32_t cp = step.codePoint;
    if (!step.valid) {
      AppendHex(out, "\\x%02x", static_cast<unsigned char>(s[0]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          AppendHex(out, "\\x%02x", cp);
      }
    } else if (!IsPrintable(cp)) {
      AppendHex(out, cp <= 0xFFFF ? "\\u%04x" : "\\U%08x", cp);
    } else {
      out.append(s.substr(0, step.length));
    }
    s.remove_prefix(step.length);
  }
  out += '"';
  return out;
}

}  // namespace common
