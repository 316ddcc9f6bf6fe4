/*
 * Turns JSON text into a tree of values and decodes such trees into C++ data. Parse runs a Parser
 * over the text, which reports what it reads to a TreeBuilder; both keep a stack of open
 * containers, and the two grow and shrink together. The first error ends the parse, and the tree
 * is handed out only once the whole text has been accepted. The Decode functions work on the
 * finished tree: DecodeObject matches members to fields and calls their decoders, and a null
 * decodes without error.
 */
#include "common/json_reader.h"

#include <charconv>
#include <cstdio>

#include "common/casefold.h"
#include "common/utf8.h"

namespace common::json {
namespace {

// Deeper documents are refused rather than risking the stack when the tree
// is destroyed.
constexpr std::size_t kMaxDepth = 10000;

// U+FFFD, which stands in for an escape or a byte that is no character.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that stand for themselves inside a string.
bool IsPlain(char c) {
  // Where char is signed, bytes from 0x80 up are negative, so the ranges are tested on the
  // unsigned value.
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
}

// Reads JSON text by its grammar (RFC 8259) and reports each value to a
// TreeBuilder, without recursion. The grammar lets a string hold escapes of
// UTF-16 surrogates without their partner and bytes that are not UTF-8: each
// of those gives U+FFFD. Numbers are kept as their literal text, so none is
// too large to read; only a field that takes a number can refuse it. The
// input is taken whole, NUL bytes included.
class Parser {
 public:
  Parser(std::string_view in, TreeBuilder& out) : in_(in), out_(out) {}

  // Reads the input as exactly one value with only white space around it.
  bool Document() {
    // True when a value must come next, false when one has just ended and a comma, a closing
    // bracket or the end of the input may follow. For [1] it goes true, true after the bracket
    // opens, false after the 1, and stays false once the array closes, since the array is itself a
    // finished value.
    bool wantValue = true;
    for (;;) {
      SkipSpace();
      if (wantValue) {
        const Step step = BeginValue();
        if (step == Step::kFailed) return false;
        wantValue = step == Step::kOpen;
        continue;
      }
      // The outermost value is complete, so anything left over is an error.
      if (open_.empty()) return AtEnd() || Invalid(pos_);
      if (AtEnd()) return Unexpected();
      if (in_[pos_] == open_.back()) {
        ++pos_;
        Close();
        continue;
      }
      if (in_[pos_] != ',') return Invalid(pos_);
      ++pos_;
      // After a comma an object needs a key and an array a value, so the trailing comma in
      // {"a":1,} or [1,] is refused at the closing bracket.
      if (open_.back() == '}' && !Key()) return false;
      wantValue = true;
    }
  }

  const std::string& error() const { return error_; }

 private:
  // How far BeginValue got: a whole value, or a container opened whose first
  // element (and, in an object, its key) has been reached.
  enum class Step { kFailed, kDone, kOpen };

  bool AtEnd() const { return pos_ >= in_.size(); }

  void SkipSpace() {
    while (!AtEnd() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Unexpected() {
    error_ = "unexpected end of JSON input";
    return false;
  }

  // `at` must lie inside the input, so callers rule out the end first. Printable ASCII is shown as
  // itself, other bytes in hexadecimal.
  bool Invalid(std::size_t at) {
    const auto b = static_cast<unsigned char>(in_[at]);
    char buf[48];
    if (b >= 0x20 && b < 0x7F) {
      std::snprintf(buf, sizeof buf, "invalid character '%c' at offset ", b);
    } else {
      std::snprintf(buf, sizeof buf, "invalid character byte 0x%02x at offset ", b);
    }
    error_ = buf + std::to_string(at);
    return false;
  }

  void Close() {
    open_.pop_back();
    out_.Close();
  }

  Step BeginValue() {
    if (AtEnd()) return Unexpected(), Step::kFailed;
    const char c = in_[pos_];
    switch (c) {
      case '{':
      case '[': {
        // Checked before opening, so kMaxDepth containers may be open at once and one more is
        // refused.
        if (open_.size() >= kMaxDepth) {
          error_ = "exceeded max depth of " + std::to_string(kMaxDepth);
          return Step::kFailed;
        }
        ++pos_;
        out_.Open(c == '{' ? Value::Kind::kObject : Value::Kind::kArray);
        open_.push_back(c == '{' ? '}' : ']');
        SkipSpace();
        // An empty container is finished here, because the main loop accepts a closing bracket
        // only after a value.
        if (!AtEnd() && in_[pos_] == open_.back()) {
          ++pos_;
          Close();
          return Step::kDone;
        }
        if (c == '{' && !Key()) return Step::kFailed;
        return Step::kOpen;
      }
      case '"': {
        std::string s;
        if (!String(s)) return Step::kFailed;
        out_.String(std::move(s));
        return Step::kDone;
      }
      case 't':
      case 'f':
        if (!Literal(c == 't' ? "true" : "false")) return Step::kFailed;
        out_.Boolean(c == 't');
        return Step::kDone;
      case 'n':
        if (!Literal("null")) return Step::kFailed;
        out_.Null();
        return Step::kDone;
      default:
        if (c != '-' && !IsDigit(c)) return Invalid(pos_), Step::kFailed;
        return Number() ? Step::kDone : Step::kFailed;
    }
  }

  // A member's key and the colon after it.
  bool Key() {
    SkipSpace();
    if (AtEnd()) return Unexpected();
    if (in_[pos_] != '"') return Invalid(pos_);
    std::string key;
    if (!String(key)) return false;
    SkipSpace();
    if (AtEnd()) return Unexpected();
    if (in_[pos_] != ':') return Invalid(pos_);
    ++pos_;
    // Reported only after the colon was found; the builder holds the key until the member's value
    // arrives.
    out_.Key(std::move(key));
    return true;
  }

  // Input that stops early, such as "nul", is an unexpected end, while "nuLl" is invalid at the L.
  // What follows the word is left to the main loop, which refuses the x of "truex".
  bool Literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= in_.size()) return Unexpected();
      if (in_[pos_ + i] != word[i]) return Invalid(pos_ + i);
    }
    pos_ += word.size();
    return true;
  }

  // One or more digits.
  bool Digits() {
    if (AtEnd()) return Unexpected();
    if (!IsDigit(in_[pos_])) return Invalid(pos_);
    while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    return true;
  }

  bool Number() {
    const std::size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    // A leading zero stands alone. In 01 the number ends after the 0, and the main loop then
    // refuses the 1.
    if (!AtEnd() && in_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (!AtEnd() && in_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    out_.Number(in_.substr(start, pos_ - start));
    return true;
  }

  // A string from its opening quote, at pos_, to its closing one.
  bool String(std::string& out) {
    ++pos_;
    for (;;) {
      // Runs of plain text are copied whole; most text is nothing else.
      const std::size_t run = pos_;
      while (!AtEnd() && IsPlain(in_[pos_])) ++pos_;
      out.append(in_.substr(run, pos_ - run));
      if (AtEnd()) return Unexpected();
      const auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b == '\\') {
        if (!Escape(out)) return false;
      } else if (b < 0x20) {
        return Invalid(pos_);
      } else {
        // Bytes from 0x80 up are decoded one sequence at a time. A valid sequence is copied as it
        // stands, an invalid one gives a single U+FFFD, and the position moves by the decoder's
        // length either way.
        const UTF8Step step = DecodeUTF8(in_.substr(pos_));
        out.append(step.valid ? in_.substr(pos_, step.length) : kReplacement);
        pos_ += step.length;
      }
    }
  }

  // An escape from its backslash, at pos_.
  bool Escape(std::string& out) {
    ++pos_;
    if (AtEnd()) return Unexpected();
    // The position moves past the letter at once, which is why the default case reports the offset
    // before it.
    switch (in_[pos_++]) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return Invalid(pos_ - 1);
    }
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd()) return Unexpected();
      const int h = HexValue(in_[pos_]);
      if (h < 0) return Invalid(pos_);
      unit = unit * 16 + static_cast<char32_t>(h);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (const char32_t low = LowSurrogateAt(pos_); low != 0) {
        pos_ += 6;
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      unit = 0xFFFD;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      unit = 0xFFFD;
    }
    AppendUtf8(out, unit);
    return true;
  }

  // The low surrogate escaped at `at`, or 0 when there is none; whatever
  // else stands there is read later on its own.
  char32_t LowSurrogateAt(std::size_t at) const {
    // `at` is never past the end of the input, so the subtraction can't wrap. Six bytes are the
    // backslash, the u and four digits.
    if (in_.size() - at < 6 || in_[at] != '\\' || in_[at + 1] != 'u') return 0;
    char32_t unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int h = HexValue(in_[i]);
      if (h < 0) return 0;
      unit = unit * 16 + static_cast<char32_t>(h);
    }
    return unit >= 0xDC00 && unit <= 0xDFFF ? unit : 0;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  TreeBuilder& out_;
  std::vector<char> open_;  // the closing bracket of each open container
  std::string error_;
};

// Exact matches are tried over the whole list before letter case is ignored. With the fields
// "text" and "Text", the key "Text" therefore finds the second, and "TEXT" falls to the first.
const Field* FindField(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

std::unexpected<Error> WrongKind(const Value& value, std::string_view type) {
  return Fail("cannot decode " + std::string(KindName(value.kind)) + " into " + std::string(type));
}

}  // namespace

void TreeBuilder::Null() { Place(Value{}); }

void TreeBuilder::Boolean(bool b) {
  Value v;
  v.kind = Value::Kind::kBool;
  v.boolean = b;
  Place(std::move(v));
}

void TreeBuilder::Number(std::string_view literal) {
  Text(Value::Kind::kNumber, std::string(literal));
}

void TreeBuilder::String(std::string s) { Text(Value::Kind::kString, std::move(s)); }

void TreeBuilder::Key(std::string k) { pendingKey_ = std::move(k); }

void TreeBuilder::Open(Value::Kind kind) {
  Value v;
  v.kind = kind;
  // The stack holds pointers into the tree. They stay valid because only the innermost open
  // container gains elements: when its vector reallocates, the elements that move are already
  // closed and no longer on the stack.
  stack_.push_back(Place(std::move(v)));
}

void TreeBuilder::Close() { stack_.pop_back(); }

void TreeBuilder::Text(Value::Kind kind, std::string text) {
  Value v;
  v.kind = kind;
  v.text = std::move(text);
  Place(std::move(v));
}

// Puts a value where the parse stands and returns its address in the tree, which Open needs.
// Without an open container the value becomes the root; in an object it takes the pending key, so
// Key must have been called before it.
Value* TreeBuilder::Place(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value& parent = *stack_.back();
  if (parent.kind == Value::Kind::kArray) {
    parent.items.push_back(std::move(v));
    return &parent.items.back();
  }
  parent.members.emplace_back(std::move(pendingKey_), std::move(v));
  return &parent.members.back().second;
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "unknown";
}

Result<Value> Parse(std::string_view text) {
  TreeBuilder builder;
  Parser parser(text, builder);
  if (!parser.Document()) return Fail(parser.error());
  return builder.Take();
}

// Members are decoded in document order, so the last of several with the same key wins. Unknown
// keys are skipped, and so are nulls: {"n":1,"n":null} leaves 1 in the field. The first failure
// ends the work, with fields decoded before it already filled.
Status DecodeObject(const Value& value, std::string_view type_name, std::span<const Field> fields) {
  if (value.kind == Value::Kind::kNull) return {};
  if (value.kind != Value::Kind::kObject) return WrongKind(value, type_name);
  for (const auto& [key, member] : value.members) {
    const Field* field = FindField(fields, key);
    if (field == nullptr || member.kind == Value::Kind::kNull) continue;
    if (Status s = field->decode(member); !s) {
      return Fail("field " + std::string(field->key) + " of " + std::string(type_name) + ": " +
                  s.error().message());
    }
  }
  return {};
}

Status DecodeString(const Value& value, std::string* out) {
  if (value.kind == Value::Kind::kNull) return {};
  if (value.kind != Value::Kind::kString) return WrongKind(value, "string");
  *out = value.text;
  return {};
}

Status DecodeInt64(const Value& value, std::int64_t* out) {
  if (value.kind == Value::Kind::kNull) return {};
  if (value.kind != Value::Kind::kNumber) return WrongKind(value, "int64");
  const std::string& t = value.text;
  // Refused by spelling, not by value: 1.0 and 1e3 fail although they are whole.
  if (t.find_first_of(".eE") != std::string::npos) {
    return Fail("cannot decode number " + t + " into int64");
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The parser has already checked the digits, so what fails here is size, as with
  // 9223372036854775808. `out` keeps its old value then.
  if (ec != std::errc() || end != t.data() + t.size()) {
    return Fail("number " + t + " is out of the range of int64");
  }
  *out = n;
  return {};
}

Status DecodeStringList(const Value& value, std::vector<std::string>* out) {
  if (value.kind == Value::Kind::kNull) return {};
  if (value.kind != Value::Kind::kArray) return WrongKind(value, "[]string");
  // Decoded into a separate list first, so a bad element leaves `out` untouched. A null element
  // becomes an empty string.
  std::vector<std::string> items(value.items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (Status s = DecodeString(value.items[i], &items[i]); !s) return s;
  }
  *out = std::move(items);
  return {};
}

Status DecodeStringMap(const Value& value, std::map<std::string, std::string>* out) {
  if (value.kind == Value::Kind::kNull) return {};
  if (value.kind != Value::Kind::kObject) {
    return WrongKind(value, "map[string]string");
  }
  // Entries go straight into `out`: what it held under other keys stays, and members before a
  // failing one remain. Unlike in DecodeObject, a null member counts and stores an empty text, so
  // {"a":"x","a":null} ends with "a" empty.
  for (const auto& [key, member] : value.members) {
    std::string text;
    if (Status s = DecodeString(member, &text); !s) {
      return Fail("key " + key + ": " + s.error().message());
    }
    (*out)[key] = std::move(text);
  }
  return {};
}

// Checks the kind alone; the members are neither looked at nor stored.
Status DecodeAnyObject(const Value& value) {
  if (value.kind == Value::Kind::kNull || value.kind == Value::Kind::kObject) {
    return {};
  }
  return WrongKind(value, "object");
}

}  // namespace common::json
