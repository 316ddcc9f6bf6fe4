// libFuzzer target for the JSON reader decoding a document into a record, as
// the service replies and the model's verdict are read: any bytes must parse
// and decode, or fail, without a crash, a leak or undefined behaviour, and
// parse as nlohmann's reader does wherever that one follows the grammar.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz/json_tree.h"
#include "common/json_reader.h"

namespace {

namespace json = common::json;

struct Item {
  std::string name;
  std::int64_t count = 0;
};

// One field of every kind the reader decodes, with two keys that differ only
// in letter case, so that exact and case-blind matching both get exercised.
struct Record {
  std::string text;
  std::string Text;
  std::int64_t number = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::vector<Item> items;
};

common::Status DecodeItem(const json::Value& value, Item* item) {
  const json::Field fields[] = {
      {"name", [item](const json::Value& v) { return json::DecodeString(v, &item->name); }},
      {"count", [item](const json::Value& v) { return json::DecodeInt64(v, &item->count); }},
  };
  return json::DecodeObject(value, "Item", fields);
}

common::Status DecodeRecord(const json::Value& value, Record* r) {
  const json::Field fields[] = {
      {"text", [r](const json::Value& v) { return json::DecodeString(v, &r->text); }},
      {"Text", [r](const json::Value& v) { return json::DecodeString(v, &r->Text); }},
      {"number", [r](const json::Value& v) { return json::DecodeInt64(v, &r->number); }},
      {"list", [r](const json::Value& v) { return json::DecodeStringList(v, &r->list); }},
      {"map", [r](const json::Value& v) { return json::DecodeStringMap(v, &r->map); }},
      {"items",
       [r](const json::Value& v) { return json::DecodeList<Item>(v, &r->items, DecodeItem); }},
      {"meta", json::DecodeAnyObject},
  };
  return json::DecodeObject(value, "Record", fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = json::Parse(text);
  json::fuzz::CheckAgainstNlohmann(text, doc);
  if (!doc) {
    if (doc.error().message().empty()) std::abort();
    return 0;
  }
  json::fuzz::CheckRoundTrip(*doc);

  Record record;
  const common::Status decoded = DecodeRecord(*doc, &record);
  if (!decoded && decoded.error().message().empty()) std::abort();
  return 0;
}
