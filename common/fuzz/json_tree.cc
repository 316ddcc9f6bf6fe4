#include "common/fuzz/json_tree.h"

#include <cstdlib>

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

}  // namespace common::json::fuzz
