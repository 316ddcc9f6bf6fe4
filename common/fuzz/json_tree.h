#ifndef FITSWEEP_COMMON_FUZZ_JSON_TREE_H_
#define FITSWEEP_COMMON_FUZZ_JSON_TREE_H_

// Checks shared by the JSON reader's fuzz targets.

#include <string>
#include <string_view>

#include "common/json_reader.h"

namespace common::json::fuzz {

// Writes `value` back as compact JSON: strings through the project's JSON
// writer, numbers as their literal text.
std::string Write(const Value& value);

// Whether two trees hold the same values, members in the same order.
bool Same(const Value& a, const Value& b);

// Aborts unless a tree that Parse accepted reads back unchanged from its
// written form: the reader keeps everything it was given, and the writer
// escapes everything the reader may hold.
void CheckRoundTrip(const Value& value);

// Aborts unless the reader agrees with nlohmann's on sound input: a text
// that nlohmann accepts (short of a NUL byte, where nlohmann stops reading,
// or a leading byte-order mark, which it skips) parses to the same tree,
// and a tree that Parse built from `text` reads back through nlohmann
// unchanged unless it holds a number no double can take. `doc` is what
// Parse gave for `text`.
void CheckAgainstNlohmann(std::string_view text, const Result<Value>& doc);

}  // namespace common::json::fuzz

#endif  // FITSWEEP_COMMON_FUZZ_JSON_TREE_H_
