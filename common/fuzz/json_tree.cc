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

// Builds a Value tree from nlohmann's SAX events. Integers come as values,
// so they are written back in decimal; other numbers keep their literal.
class NlohmannTree {
 public:
  using json = nlohmann::json;

  bool null() { return Add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::kBool;
    v.boolean = b;
    return Add(std::move(v));
  }
  bool number_integer(json::number_integer_t n) { return Add(Number(std::to_string(n))); }
  bool number_unsigned(json::number_unsigned_t n) { return Add(Number(std::to_string(n))); }
  bool number_float(json::number_float_t, const json::string_t& literal) {
    return Add(Number(literal));
  }
  bool string(json::string_t& s) {
    Value v;
    v.kind = Value::Kind::kString;
    v.text = std::move(s);
    return Add(std::move(v));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Value::Kind::kObject); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value::Kind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Value Take() { return std::move(root_); }

 private:
  static Value Number(std::string text) {
    Value v;
    v.kind = Value::Kind::kNumber;
    v.text = std::move(text);
    return v;
  }

  Value* Place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.kind == Value::Kind::kArray) {
      parent.items.push_back(std::move(v));
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(key_), std::move(v));
    return &parent.members.back().second;
  }
  bool Add(Value v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Value::Kind kind) {
    Value v;
    v.kind = kind;
    stack_.push_back(Place(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

// nlohmann's tree for `text`, or nothing when nlohmann refuses it.
std::optional<Value> ParseWithNlohmann(std::string_view text) {
  NlohmannTree tree;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &tree,
                                 nlohmann::json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  return tree.Take();
}

// Writes integers that fit 64 bits in decimal, as NlohmannTree does.
void NormalizeNumbers(Value& value) {
  if (value.kind == Value::Kind::kNumber && value.text.find_first_of(".eE") == std::string::npos) {
    const char* first = value.text.data();
    const char* last = first + value.text.size();
    std::int64_t n = 0;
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
    ours = *doc;
    NormalizeNumbers(*ours);
  }
  if (text.find('\0') == std::string_view::npos && !text.starts_with("\xEF\xBB\xBF")) {
    if (const auto theirs = ParseWithNlohmann(text); theirs) {
      if (!ours || !Same(*ours, *theirs)) std::abort();
    }
  }
  if (ours) {
    const auto theirs = ParseWithNlohmann(Write(*doc));
    if (theirs ? !Same(*ours, *theirs) : !HoldsHugeNumber(*doc)) std::abort();
  }
}

}  // namespace common::json::fuzz
