#include "common/quote.h"

#include <cstdio>

#include "common/utf8.h"

namespace common {
namespace {

// Code points outside ASCII that have no visible form.
bool IsInvisible(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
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
    } else if (IsInvisible(cp)) {
      AppendHex(out, "\\u%04x", cp);
    } else {
      out.append(s.substr(0, step.length));
    }
    s.remove_prefix(step.length);
  }
  out += '"';
  return out;
}

}  // namespace common
