#include "common/json_reader.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace common::json {
namespace {

// Deeper documents are refused rather than risking the stack when the tree
// is destroyed.
constexpr std::size_t kMaxDepth = 10000;

// Builds a Value tree from nlohmann's SAX events, which arrive in document
// order and keep repeated keys.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(std::string_view input) : input_(input) {}

  bool null() { return Add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::kBool;
    v.boolean = b;
    return Add(std::move(v));
  }
  bool number_integer(json::number_integer_t n) { return AddNumber(std::to_string(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return AddNumber(std::to_string(n)); }
  bool number_float(json::number_float_t, const json::string_t& literal) {
    return AddNumber(literal);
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
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value::Kind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (position == 0 || position > input_.size()) {
      error_ = "unexpected end of JSON input";
    } else {
      error_ = "invalid character " + Describe(input_[position - 1]) + " at offset " +
               std::to_string(position - 1);
    }
    return false;
  }

  const std::string& error() const { return error_; }
  Value Take() { return std::move(root_); }

 private:
  static std::string Describe(char c) {
    const auto b = static_cast<unsigned char>(c);
    char buf[16];
    if (b >= 0x20 && b < 0x7F) {
      std::snprintf(buf, sizeof buf, "'%c'", c);
    } else {
      std::snprintf(buf, sizeof buf, "byte 0x%02x", b);
    }
    return buf;
  }

  bool AddNumber(std::string literal) {
    Value v;
    v.kind = Value::Kind::kNumber;
    v.text = std::move(literal);
    return Add(std::move(v));
  }

  // Places a finished value into the innermost open container, or as root.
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
    parent.members.emplace_back(std::move(pending_key_), std::move(v));
    return &parent.members.back().second;
  }

  bool Add(Value v) {
    Place(std::move(v));
    return true;
  }

  bool Open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "exceeded max depth of " + std::to_string(kMaxDepth);
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(Place(std::move(v)));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  std::string_view input_;
  Value root_;
  // Open containers. Pointers stay valid: a container's children are only
  // appended while it is the innermost one, and its own slot in its parent
  // doesn't move until it is closed.
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::string error_;
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Field* FindField(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

std::unexpected<Error> WrongKind(const Value& value, std::string_view type) {
  return Fail("cannot decode " + std::string(KindName(value.kind)) + " into " + std::string(type));
}

}  // namespace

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
  // nlohmann skips a leading byte-order mark; JSON proper does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid character byte 0xef at offset 0");
  }
  TreeBuilder builder(text);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) {
    return Fail(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  return builder.Take();
}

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
  if (t.find_first_of(".eE") != std::string::npos) {
    return Fail("cannot decode number " + t + " into int64");
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) {
    return Fail("number " + t + " is out of the range of int64");
  }
  *out = n;
  return {};
}

Status DecodeStringList(const Value& value, std::vector<std::string>* out) {
  if (value.kind == Value::Kind::kNull) return {};
  if (value.kind != Value::Kind::kArray) return WrongKind(value, "[]string");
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
  for (const auto& [key, member] : value.members) {
    std::string text;
    if (Status s = DecodeString(member, &text); !s) {
      return Fail("key " + key + ": " + s.error().message());
    }
    (*out)[key] = std::move(text);
  }
  return {};
}

Status DecodeAnyObject(const Value& value) {
  if (value.kind == Value::Kind::kNull || value.kind == Value::Kind::kObject) {
    return {};
  }
  return WrongKind(value, "object");
}

}  // namespace common::json
