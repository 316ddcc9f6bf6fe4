/*
 * Compares the project's JSON reader with its writer and with nlohmann's parser, aborting on a
 * difference so that the fuzzer records the input. nlohmann's events feed the same TreeBuilder
 * that the reader uses, so both sides end up as Value trees and Same can compare them. Numbers are
 * compared by their text, which is why the reader's tree has to pass through NormalizeNumbers
 * before it is set against nlohmann's.
 */
#include "common/fuzz/json_tree.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/json_writer.h"

namespace common::json::fuzz {
namespace {

// Recurses once per level of nesting. Numbers go out exactly as they were read, so a round trip
// can compare their literals.
void WriteTo(std::string& out, const Value& value) {
  switch (value.kind) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += value.boolean ? "true" : "false";
      return;
    case Value::Kind::kNumber:
      out += value.text;
      return;
    case Value::Kind::kString:
      AppendString(out, value.text);
      return;
    case Value::Kind::kArray:
      out += '[';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        WriteTo(out, value.items[i]);
      }
      out += ']';
      return;
    case Value::Kind::kObject:
      out += '{';
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out += ',';
        AppendString(out, value.members[i].first);
        out += ':';
        WriteTo(out, value.members[i].second);
      }
      out += '}';
      return;
  }
}

// Passes nlohmann's SAX events on to a TreeBuilder. Integers come as values,
// so they are written back in decimal; other numbers keep their literal.
class NlohmannEvents {
 public:
  using json = nlohmann::json;

  explicit NlohmannEvents(TreeBuilder& out) : out_(out) {}

  // Returning true tells nlohmann to go on, false to stop; the comma operator joins the event and
  // that answer.
  bool null() { return out_.Null(), true; }
  bool boolean(bool b) { return out_.Boolean(b), true; }
  bool number_integer(json::number_integer_t n) { return out_.Number(std::to_string(n)), true; }
  bool number_unsigned(json::number_unsigned_t n) { return out_.Number(std::to_string(n)), true; }
  // Integers too large for 64 bits also arrive here, and keep their literal just as
  // NormalizeNumbers leaves them.
  bool number_float(json::number_float_t, const json::string_t& literal) {
    return out_.Number(literal), true;
  }
  bool string(json::string_t& s) { return out_.String(std::move(s)), true; }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return out_.Open(Value::Kind::kObject), true; }
  bool key(json::string_t& k) { return out_.Key(std::move(k)), true; }
  bool end_object() { return out_.Close(), true; }
  bool start_array(std::size_t) { return out_.Open(Value::Kind::kArray), true; }
  bool end_array() { return out_.Close(), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  TreeBuilder& out_;
};

// nlohmann's tree for `text`, or nothing when nlohmann refuses it.
std::optional<Value> ParseWithNlohmann(std::string_view text) {
  // When parsing fails midway the half-built tree is dropped with this builder.
  TreeBuilder tree;
  NlohmannEvents events(tree);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &events,
                                 nlohmann::json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  return tree.Take();
}

// Writes integers that fit 64 bits in decimal, as NlohmannTree does.
void NormalizeNumbers(Value& value) {
  // A literal with a fraction or an exponent stays as written. Others may change their spelling:
  // -0 becomes 0, which is also what nlohmann's integer event yields.
  if (value.kind == Value::Kind::kNumber && value.text.find_first_of(".eE") == std::string::npos) {
    const char* first = value.text.data();
    const char* last = first + value.text.size();
    std::int64_t n = 0;
    // The unsigned try catches values above the signed range: 18446744073709551615 fails the first
    // conversion and passes the second. A number that fits neither keeps its literal.
    std::uint64_t u = 0;
    if (auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) {
      value.text = std::to_string(n);
    } else if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
      value.text = std::to_string(u);
    }
  }
  for (Value& item : value.items) NormalizeNumbers(item);
  for (auto& member : value.members) NormalizeNumbers(member.second);
}

// strtod gives infinity for a literal such as 1e999, which nlohmann refuses as out of range
// although the grammar allows it.
bool HoldsHugeNumber(const Value& value) {
  if (value.kind == Value::Kind::kNumber && std::isinf(std::strtod(value.text.c_str(), nullptr))) {
    return true;
  }
  for (const Value& item : value.items) {
    if (HoldsHugeNumber(item)) return true;
  }
  for (const auto& member : value.members) {
    if (HoldsHugeNumber(member.second)) return true;
  }
  return false;
}

}  // namespace

std::string Write(const Value& value) {
  std::string out;
  WriteTo(out, value);
  return out;
}

bool Same(const Value& a, const Value& b) {
  // Comparing the sizes first keeps the indexes below within both trees.
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first ||
        !Same(a.members[i].second, b.members[i].second)) {
      return false;
    }
  }
  return true;
}

void CheckRoundTrip(const Value& value) {
  const auto again = Parse(Write(value));
  if (!again || !Same(value, *again)) std::abort();
}

void CheckAgainstNlohmann(std::string_view text, const Result<Value>& doc) {
  // nlohmann sets no limit on nesting.
  if (!doc && doc.error().message().starts_with("exceeded max depth")) return;
  std::optional<Value> ours;
  if (doc) {
    // A copy is normalized, so that `doc` keeps its literals for the check at the end.
    ours = *doc;
    NormalizeNumbers(*ours);
  }
  if (text.find('\0') == std::string_view::npos && !text.starts_with("\xEF\xBB\xBF")) {
    // The check runs one way: a refusal by nlohmann proves nothing here, since it also rejects
    // bytes that are not UTF-8, which the reader replaces with U+FFFD.
    if (const auto theirs = ParseWithNlohmann(text); theirs) {
      if (!ours || !Same(*ours, *theirs)) std::abort();
    }
  }
  if (ours) {
    const auto theirs = ParseWithNlohmann(Write(*doc));
    // If nlohmann read the written form, the trees must match; if it refused, only a number beyond
    // the range of a double excuses that.
    if (theirs ? !Same(*ours, *theirs) : !HoldsHugeNumber(*doc)) std::abort();
  }
}

}  // namespace common::json::fuzz
