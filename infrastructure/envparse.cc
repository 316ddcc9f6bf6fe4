#include "infrastructure/envparse.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/quote.h"
#include "common/utf8.h"

// Character classes, for UTF-8 text:
//  - A blank is tab, VT, FF, CR, space, U+0085 or U+00A0. The last two count
//    only in their UTF-8 form (C2 85, C2 A0); a lone byte 0x85 or 0xA0 is no
//    character at all, so it is no blank either.
//  - White space (skipped between statements) is Unicode white space, LF
//    included; bytes that are not valid UTF-8 are never white space.
//
// Names with characters outside ASCII: a name holds ASCII letters, digits,
// "_", "." and blanks only. Any other character, whether a letter such as
// "É" or a byte that is not valid UTF-8, rejects the file. Variable names
// outside ASCII are not portable, and judging single bytes of a multi-byte
// character would accept half characters.
//
// "$(": expansion needs "$", an optional "{" and a name; "(" is neither, so
// "$(A)" stays as written. Nothing here runs commands, and a value such as a
// password holding "$(" keeps its text.

namespace infrastructure {
namespace {

// Expansion can repeat a value many times (each line "A=$A$A" doubles A),
// so what substitutions add to one file is capped: a file beyond the cap is
// rejected instead of exhausting memory. Real files stay far below it.
constexpr std::size_t kMaxExpandedBytes = std::size_t{16} << 20;

bool IsAsciiBlank(char c) { return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

bool IsWideBlankTail(char c) { return c == '\x85' || c == '\xA0'; }

// Length in bytes of the blank at `s[i]`, or 0 when there is none.
std::size_t BlankAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  if (IsAsciiBlank(s[i])) return 1;
  if (s[i] == '\xC2' && i + 1 < s.size() && IsWideBlankTail(s[i + 1])) return 2;
  return 0;
}

// Length in bytes of the blank that ends right before `s[end]`, or 0.
std::size_t BlankBefore(std::string_view s, std::size_t end) {
  if (end >= 1 && IsAsciiBlank(s[end - 1])) return 1;
  if (end >= 2 && s[end - 2] == '\xC2' && IsWideBlankTail(s[end - 1])) return 2;
  return 0;
}

std::string_view TrimBlanks(std::string_view s) {
  while (std::size_t n = BlankAt(s, 0)) s.remove_prefix(n);
  while (std::size_t n = BlankBefore(s, s.size())) s.remove_suffix(n);
  return s;
}

bool IsUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the white-space character at `s[i]`, or 0.
std::size_t WhiteSpaceAt(std::string_view s, std::size_t i) {
  const common::UTF8Step step = common::DecodeUTF8(s.substr(i));
  return step.valid && IsUnicodeWhiteSpace(step.codePoint) ? step.length : 0;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsNameChar(char c) { return IsAsciiAlnum(c) || c == '_' || c == '.'; }

// Names that expansion can refer to: capitals, digits and "_".
bool IsReferenceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string FoldCrLf(std::string_view content) {
  std::string text;
  text.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
      continue;  // the LF that follows is kept
    }
    text += content[i];
  }
  return text;
}

// Processes the escapes of a double-quoted value. "\$" is kept whole so
// that expansion leaves the "$" literal.
std::string Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char next = raw[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out += next;
        break;
    }
  }
  return out;
}

// "$", an optional "{", a name, an optional "}": the two braces need not
// pair up. `end` is where the reference stops; `name` is empty when the "$"
// at `start` begins no reference.
struct Reference {
  std::string_view name;
  std::size_t end;
};

Reference FindReference(std::string_view text, std::size_t start) {
  std::size_t i = start + 1;
  if (i < text.size() && text[i] == '{') ++i;
  const std::size_t name_start = i;
  while (i < text.size() && IsReferenceChar(text[i])) ++i;
  const std::string_view name = text.substr(name_start, i - name_start);
  if (!name.empty() && i < text.size() && text[i] == '}') ++i;
  return {name, i};
}

class Parser {
 public:
  explicit Parser(std::string_view content) : text_(FoldCrLf(content)) {}

  std::optional<EnvPairs> Run() {
    while (true) {
      SkipWhiteSpaceAndComments();
      if (pos_ == text_.size()) return std::move(pairs_);
      if (!ParseStatement()) return std::nullopt;
    }
  }

  // After Run returned nullopt: "line <n>: <what broke the format>".
  std::string Failure() const {
    const auto line = std::count(text_.begin(), text_.begin() + failedAt_, '\n') + 1;
    return "line " + std::to_string(line) + ": " + failure_;
  }

 private:
  // Records why the statement at `at` breaks the format; returns false.
  bool Refuse(std::size_t at, std::string why) {
    failedAt_ = std::min(at, text_.size());
    failure_ = std::move(why);
    return false;
  }

  void SkipWhiteSpaceAndComments() {
    while (pos_ < text_.size()) {
      if (std::size_t n = WhiteSpaceAt(text_, pos_)) {
        pos_ += n;
      } else if (text_[pos_] == '#') {
        const std::size_t eol = text_.find('\n', pos_);
        pos_ = eol == std::string::npos ? text_.size() : eol + 1;
      } else {
        return;
      }
    }
  }

  void SkipBlanks() {
    while (std::size_t n = BlankAt(text_, pos_)) pos_ += n;
  }

  // "export" is a prefix only when a blank follows it: exportA=1 defines
  // exportA.
  void SkipExportPrefix() {
    constexpr std::string_view kExport = "export";
    if (!std::string_view(text_).substr(pos_).starts_with(kExport)) return;
    if (BlankAt(text_, pos_ + kExport.size()) == 0) return;
    pos_ += kExport.size();
    SkipBlanks();
  }

  // Moves to the separator ("=" or ":") or the end of the text; false on a
  // character that a name may not hold.
  bool ScanName() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '=' || c == ':') return true;
      if (IsNameChar(c)) {
        ++pos_;
      } else if (std::size_t n = BlankAt(text_, pos_)) {
        pos_ += n;
      } else {
        // Only the one character is shown: the rest of the line may be a
        // secret.
        return Refuse(pos_, "a name may not hold " + common::Quote(std::string(1, c)));
      }
    }
    return true;
  }

  bool ParseStatement() {
    SkipExportPrefix();
    const std::size_t name_start = pos_;
    if (!ScanName()) return false;
    if (pos_ == text_.size()) {
      if (name_start == pos_) return Refuse(pos_, "\"export\" without a name");
      pairs_[""] = text_.substr(name_start);
      return true;
    }
    std::string name(TrimBlanks(std::string_view(text_).substr(name_start, pos_ - name_start)));
    ++pos_;  // the separator
    SkipBlanks();
    std::string value;
    const bool quoted = pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'');
    if (!(quoted ? ReadQuotedValue(value) : ReadUnquotedValue(value))) {
      return false;
    }
    pairs_[std::move(name)] = std::move(value);
    return true;
  }

  // The value runs to LF, CR or the end; it loses a comment that starts at
  // the last "#" with a blank before it, then its outer blanks.
  bool ReadUnquotedValue(std::string& value) {
    std::size_t end = text_.find_first_of("\n\r", pos_);
    if (end == std::string::npos) end = text_.size();
    std::string_view raw = std::string_view(text_).substr(pos_, end - pos_);
    pos_ = end;
    for (std::size_t i = raw.size(); i-- > 0;) {
      if (raw[i] == '#' && BlankBefore(raw, i) > 0) {
        raw = raw.substr(0, i);
        break;
      }
    }
    return Expand(TrimBlanks(raw), value);
  }

  // The value runs to the next same quote without a backslash right before
  // it, so `"a\\"` is not closed by its last quote.
  bool ReadQuotedValue(std::string& value) {
    const char quote = text_[pos_];
    std::size_t close = pos_;
    do {
      close = text_.find(quote, close + 1);
      if (close == std::string::npos) {
        return Refuse(pos_, std::string("the ") + (quote == '"' ? "double" : "single") +
                                " quote that opens a value is never closed");
      }
    } while (text_[close - 1] == '\\');
    const std::string_view raw = std::string_view(text_).substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    if (quote == '\'') {
      value.assign(raw);
      return true;
    }
    return Expand(Unescape(raw), value);
  }

  // Replaces references by the values that earlier statements gave their
  // names (nothing for unknown names). A backslash before "$" is dropped and
  // that "$" stays literal. False when the expansion cap is passed.
  bool Expand(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$') {
        out += '$';
        i += 2;
        continue;
      }
      if (text[i] != '$') {
        out += text[i++];
        continue;
      }
      const Reference ref = FindReference(text, i);
      if (ref.name.empty()) {
        out += text[i++];
        continue;
      }
      if (auto found = pairs_.find(std::string(ref.name)); found != pairs_.end()) {
        expanded_bytes_ += found->second.size();
        if (expanded_bytes_ > kMaxExpandedBytes) {
          return Refuse(pos_, "its $NAME expansions add up to more than 16 MiB");
        }
        out += found->second;
      }
      i = ref.end;
    }
    return true;
  }

  const std::string text_;
  std::size_t pos_ = 0;
  EnvPairs pairs_;
  std::size_t expanded_bytes_ = 0;
  std::size_t failedAt_ = 0;
  std::string failure_;
};

}  // namespace

std::optional<EnvPairs> ParseEnv(std::string_view content) { return Parser(content).Run(); }

std::string EnvFormatError(std::string_view content) {
  Parser parser(content);
  return parser.Run() ? "" : parser.Failure();
}

}  // namespace infrastructure
