/*
 * Builds fields whose decoders capture `out` as a plain pointer, so the member it points to must
 * still exist when DecodeObject calls them.
 */
#include "common/json_fields.h"

namespace common::json {

Field TextField(std::string_view key, std::string* out) {
  return {key, [out](const Value& v) { return DecodeString(v, out); }};
}

Field Int64Field(std::string_view key, std::int64_t* out) {
  return {key, [out](const Value& v) { return DecodeInt64(v, out); }};
}

Field TextListField(std::string_view key, std::vector<std::string>* out) {
  return {key, [out](const Value& v) { return DecodeStringList(v, out); }};
}

}  // namespace common::json
