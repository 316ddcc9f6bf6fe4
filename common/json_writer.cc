/*
 * Writes JSON text straight into one growing string, without building a tree first. Writer's value
 * methods and Key first call beforeValue, which decides from hasValue_ and afterKey_ whether a
 * comma is due, and then append their token. Keys and strings both go through AppendString, which
 * copies plain runs whole and escapes the rest.
 */
#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace common::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// How each ASCII byte is written inside a JSON string: 0 as it is, a letter
// for a two-character escape such as \n, 'u' for a six-character \u00XX one.
constexpr std::array<char, 128> kAsciiEscapes = [] {
  std::array<char, 128> table{};
  // Fills the whole control range first; the entries below then replace those that have a shorter
  // escape.
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['"'] = '"';
  table['\\'] = '\\';
  table['<'] = table['>'] = table['&'] = 'u';
  return table;
}();

// The range test has to come first, since the table has only 128 entries.
bool passesThrough(unsigned char c) { return c < 0x80 && kAsciiEscapes[c] == 0; }

void appendAsciiEscape(std::string& out, unsigned char c) {
  const char escape = kAsciiEscapes[c];
  if (escape == 'u') {
    appendUnicodeEscape(out, c);
  } else {
    out += '\\';
    out += escape;
  }
}

}  // namespace

// s must not point into out, whose buffer may move as it grows.
void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  while (!s.empty()) {
    // Runs of plain text are copied whole; most text is nothing else.
    std::size_t plain = 0;
    while (plain < s.size() && passesThrough(static_cast<unsigned char>(s[plain]))) {
      ++plain;
    }
    out.append(s.data(), plain);
    s.remove_prefix(plain);
    if (s.empty()) break;

    const auto first = static_cast<unsigned char>(s[0]);
    if (first < 0x80) {
      appendAsciiEscape(out, first);
      s.remove_prefix(1);
      continue;
    }
    // Both outcomes advance by step.length, which must be at least 1 for the loop to end.
    const UTF8Step step = DecodeUTF8(s);
    if (!step.valid) {
      out += "\\ufffd";
    } else if (step.codePoint == 0x2028 || step.codePoint == 0x2029) {
      appendUnicodeEscape(out, step.codePoint);
    } else {
      out.append(s.data(), step.length);
    }
    s.remove_prefix(step.length);
  }
  out += '"';
}

// A value after a key takes no comma, because Key already placed the one for the whole member. In
// {"a":1,"b":2} only the second Key call adds one.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasValue_.empty()) {
    if (hasValue_.back()) out_ += ',';
    hasValue_.back() = true;
  }
}

Writer& Writer::Reserve(std::size_t bytes) {
  out_.reserve(bytes);
  return *this;
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  // Pushed after beforeValue, which has to mark the parent and not the new container.
  hasValue_.push_back(false);
  return *this;
}

// Needs a matching BeginObject, as pop_back on an empty vector is undefined.
Writer& Writer::EndObject() {
  out_ += '}';
  hasValue_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  hasValue_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  hasValue_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  beforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

// Counts as a single value for comma placement, and the text isn't checked.
Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

Writer& Writer::Double(double value) {
  // Tested before beforeValue because Null calls it too; a second call after a key would write
  // "k":,null.
  if (!std::isfinite(value)) return Null();
  beforeValue();
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, ec == std::errc() ? end : buffer);
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace common::json
