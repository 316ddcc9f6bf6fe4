#ifndef FITSWEEP_COMMON_JSON_READER_H_
#define FITSWEEP_COMMON_JSON_READER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common::json {

// A parsed JSON document that keeps what record decoding needs: the members
// of an object in document order, repeated keys included, and every number's
// literal text so that fractions and exponents can be told apart.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's content, or a number's literal text
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Defaulted below, where Value is complete: clang (unlike g++) needs
  // std::pair<std::string, Value> complete for the implicit ones.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Builds a Value from parse events, which arrive in document order: each
// value, or key and value in an object, goes into the innermost container
// that is open. Parse uses one; so can another parser that is to give the
// same tree.
class TreeBuilder {
 public:
  void Null();
  void Boolean(bool b);
  void Number(std::string_view literal);
  void String(std::string s);
  // The key of the next value, inside an object.
  void Key(std::string k);
  // Opens an object or an array, which takes the values up to Close.
  void Open(Value::Kind kind);
  void Close();

  // The finished tree.
  Value Take() { return std::move(root_); }

 private:
  void Text(Value::Kind kind, std::string text);
  // Places a finished value into the innermost open container, or as root.
  Value* Place(Value v);

  Value root_;
  // Open containers. Pointers stay valid: a container's children are only
  // appended while it is the innermost one, and its own slot in its parent
  // doesn't move until it is closed.
  std::vector<Value*> stack_;
  std::string pendingKey_;
};

// The JSON name of a kind: "null", "bool", "number", "string", "array",
// "object".
std::string_view KindName(Value::Kind kind);

// Parses `text`, which must be exactly one JSON value with only JSON white
// space (blank, tab, LF, CR) around it; every byte counts, NUL included. A
// syntax error anywhere fails the whole parse with a message naming the
// offending character and its offset, or "unexpected end of JSON input".
// Within strings, an escaped UTF-16 surrogate without its partner and each
// byte that is not part of valid UTF-8 give U+FFFD. Numbers keep their
// literal text, so a number no double can hold still parses.
Result<Value> Parse(std::string_view text);

// Decodes one value into one destination. A null value leaves the
// destination as it was; a value of the wrong kind is an error naming the
// kind found and the type expected.
using Decoder = std::function<Status(const Value&)>;

// One field of a record: the key it is written under and how to decode it.
struct Field {
  std::string_view key;
  Decoder decode;
};

// Applies the members of an object to `fields`, in document order: a member
// goes to the field whose key matches exactly, otherwise to the first whose
// key matches ignoring letter case (Unicode simple case folding, see
// EqualFold: U+017F matches s, U+212A k); members without a field are
// ignored; null members change nothing. A null value leaves every field as
// it was. Any other kind than object or null fails, naming `type_name`.
Status DecodeObject(const Value& value, std::string_view type_name, std::span<const Field> fields);

// Text fields take only strings.
Status DecodeString(const Value& value, std::string* out);

// Integer fields take only numbers written as whole numbers (no fraction, no
// exponent) that fit a signed 64-bit integer.
Status DecodeInt64(const Value& value, std::int64_t* out);

// List fields take only arrays; an array replaces the list's content.
Status DecodeStringList(const Value& value, std::vector<std::string>* out);

// A map from text to text takes only an object whose members are strings or
// null (null gives the empty text); a later repeated key wins.
Status DecodeStringMap(const Value& value, std::map<std::string, std::string>* out);

// Accepts an object or null of any content, for members whose type matters
// but whose content nothing reads.
Status DecodeAnyObject(const Value& value);

// A list of records, each element decoded by `element`.
template <class T>
Status DecodeList(const Value& value, std::vector<T>* out,
                  const std::function<Status(const Value&, T*)>& element) {
  if (value.kind == Value::Kind::kNull) return {};
  if (value.kind != Value::Kind::kArray) {
    return Fail("cannot decode " + std::string(KindName(value.kind)) + " into a list");
  }
  std::vector<T> items(value.items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (Status s = element(value.items[i], &items[i]); !s) return s;
  }
  *out = std::move(items);
  return {};
}

}  // namespace common::json

#endif  // FITSWEEP_COMMON_JSON_READER_H_
