#ifndef FITSWEEP_COMMON_JSON_FIELDS_H_
#define FITSWEEP_COMMON_JSON_FIELDS_H_

// Shorthands for the fields of a record decoded by DecodeObject: each pairs
// a JSON key with the member it fills.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"

namespace common::json {

// A text field: takes only JSON strings.
Field TextField(std::string_view key, std::string* out);

// An integer field: takes only whole numbers within the signed 64-bit range.
Field Int64Field(std::string_view key, std::int64_t* out);

// A list-of-text field: takes only arrays of strings.
Field TextListField(std::string_view key, std::vector<std::string>* out);

}  // namespace common::json

#endif  // FITSWEEP_COMMON_JSON_FIELDS_H_
