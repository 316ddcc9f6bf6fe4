// libFuzzer target for the JSON reader decoding a document into a map from
// text to text, as a posting's stored criteria are read: any bytes must parse
// and decode, or fail, cleanly, and a decoded map must hold exactly what the
// document's members say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/fuzz/json_tree.h"
#include "common/json_reader.h"

namespace {

namespace json = common::json;

// Every member is a key of the map, holding the text of the last member of
// that key (null giving the empty text), and nothing else is in the map.
bool HoldsTheMembers(const json::Value& object, const std::map<std::string, std::string>& map) {
  std::map<std::string, std::string> want;
  for (const auto& [key, member] : object.members) want[key] = member.text;
  return map == want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = json::Parse(text);
  json::fuzz::CheckAgainstNlohmann(text, doc);
  if (!doc) return 0;
  json::fuzz::CheckRoundTrip(*doc);

  std::map<std::string, std::string> criteria;
  const common::Status decoded = json::DecodeStringMap(*doc, &criteria);
  const json::Value::Kind kind = doc->kind;
  if (kind == json::Value::Kind::kNull) {
    if (!decoded || !criteria.empty()) std::abort();
  } else if (kind != json::Value::Kind::kObject) {
    if (decoded) std::abort();
  } else if (decoded && !HoldsTheMembers(*doc, criteria)) {
    std::abort();
  } else if (!decoded) {
    // Only a member that is neither a string nor null fails the map.
    bool odd = false;
    for (const auto& [key, member] : doc->members) {
      odd |= member.kind != json::Value::Kind::kString && member.kind != json::Value::Kind::kNull;
    }
    if (!odd) std::abort();
  }
  return 0;
}
