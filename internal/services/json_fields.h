#ifndef FITSWEEP_INTERNAL_SERVICES_JSON_FIELDS_H_
#define FITSWEEP_INTERNAL_SERVICES_JSON_FIELDS_H_

// Shorthands for the record fields that the service's replies are decoded
// into: each pairs a JSON key with the member it fills.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"

namespace services {

// A text field: takes only JSON strings.
inline common::json::Field TextField(std::string_view key, std::string* out) {
  return {key, [out](const common::json::Value& v) { return common::json::DecodeString(v, out); }};
}

// An integer field: takes only whole numbers within the signed 64-bit range.
inline common::json::Field Int64Field(std::string_view key, std::int64_t* out) {
  return {key, [out](const common::json::Value& v) { return common::json::DecodeInt64(v, out); }};
}

// A list-of-text field: takes only arrays of strings.
inline common::json::Field TextListField(std::string_view key, std::vector<std::string>* out) {
  return {key,
          [out](const common::json::Value& v) { return common::json::DecodeStringList(v, out); }};
}

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_JSON_FIELDS_H_
