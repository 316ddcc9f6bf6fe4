#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace common::json {
namespace {

// A record with one field of each kind the program decodes.
struct Sample {
  std::string text;
  std::int64_t number = 0;
  std::vector<std::string> list;
  struct Inner {
    std::int64_t count = 0;
  } inner;
};

Result<Sample> DecodeSample(std::string_view text) {
  auto value = Parse(text);
  if (!value) return Fail(value.error());
  Sample s;
  const Field inner_fields[] = {
      {"count", [&](const Value& v) { return DecodeInt64(v, &s.inner.count); }},
  };
  const Field fields[] = {
      {"text", [&](const Value& v) { return DecodeString(v, &s.text); }},
      {"number", [&](const Value& v) { return DecodeInt64(v, &s.number); }},
      {"list", [&](const Value& v) { return DecodeStringList(v, &s.list); }},
      {"inner", [&](const Value& v) { return DecodeObject(v, "Inner", inner_fields); }},
  };
  if (Status st = DecodeObject(*value, "Sample", fields); !st) {
    return Fail(st.error());
  }
  return s;
}

TEST(JsonReaderTest, DecodesRecords) {
  struct Case {
    std::string input;
    std::string text;
    std::int64_t number;
    std::vector<std::string> list;
    std::int64_t count;
  };
  const Case cases[] = {
      {R"({"text":"a","number":7,"list":["x","y"],"inner":{"count":3}})", "a", 7, {"x", "y"}, 3},
      {" \t\r\n{\"text\":\"a\"} \n", "a", 0, {}, 0},
      {"null", "", 0, {}, 0},
      {R"({"TEXT":"upper","Number":-9})", "upper", -9, {}, 0},
      {R"({"Text":"folded","text":"exact"})", "exact", 0, {}, 0},
      {R"({"text":"first","text":"second"})", "second", 0, {}, 0},
      {R"({"text":"kept","text":null})", "kept", 0, {}, 0},
      {R"({"text":null,"number":null,"list":null,"inner":null})", "", 0, {}, 0},
      {R"({"unknown":{"deep":[1,2,{"x":true}]},"text":"b"})", "b", 0, {}, 0},
      {R"({"number":9223372036854775807})", "", INT64_MAX, {}, 0},
      {R"({"number":-9223372036854775808})", "", INT64_MIN, {}, 0},
      {R"({"list":["a"],"list":["b","c"]})", "", 0, {"b", "c"}, 0},
      {R"({"text":"\u00e9\n\"<"})", "\xc3\xa9\n\"<", 0, {}, 0},
  };
  for (const Case& c : cases) {
    auto got = DecodeSample(c.input);
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
    EXPECT_EQ(got->text, c.text) << c.input;
    EXPECT_EQ(got->number, c.number) << c.input;
    EXPECT_EQ(got->list, c.list) << c.input;
    EXPECT_EQ(got->inner.count, c.count) << c.input;
  }
}

TEST(JsonReaderTest, RejectsWithReason) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"text":"a")", "unexpected end of JSON input"},
      {"```json\n{}\n```", "invalid character '`' at offset 0"},
      {"Sure! {}", "invalid character 'S' at offset 0"},
      {"{} x", "invalid character 'x' at offset 3"},
      {"{\"a\":tru}", "invalid character '}' at offset 8"},
      {"{}{}", "invalid character '{' at offset 2"},
      {"\xEF\xBB\xBF{}", "invalid character byte 0xef at offset 0"},
      {"[1]", "cannot decode array into Sample"},
      {"\"s\"", "cannot decode string into Sample"},
      {"85", "cannot decode number into Sample"},
      {"true", "cannot decode bool into Sample"},
      {R"({"number":85.0})", "field number of Sample: cannot decode number 85.0 into int64"},
      {R"({"number":8.5e1})", "field number of Sample: cannot decode number 8.5e1 into int64"},
      {R"({"number":1e2})", "field number of Sample: cannot decode number 1e2 into int64"},
      {R"({"number":"85"})", "field number of Sample: cannot decode string into int64"},
      {R"({"number":9223372036854775808})",
       "field number of Sample: number 9223372036854775808 is out of the range of int64"},
      {R"({"number":-99999999999999999999})",
       "field number of Sample: number -99999999999999999999 is out of the range of int64"},
      {R"({"text":1})", "field text of Sample: cannot decode number into string"},
      {R"({"list":"x"})", "field list of Sample: cannot decode string into []string"},
      {R"({"list":["x",2]})", "field list of Sample: cannot decode number into string"},
      {R"({"inner":{"count":true}})",
       "field inner of Sample: field count of Inner: cannot decode bool into int64"},
      // A type error after sound members still fails the whole read.
      {R"({"text":"ok","number":1,"list":[],"inner":[]})",
       "field inner of Sample: cannot decode array into Inner"},
  };
  for (const Case& c : cases) {
    auto got = DecodeSample(c.input);
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().message(), c.error) << c.input;
  }
}

TEST(JsonReaderTest, DecodesStringMaps) {
  struct Case {
    std::string input;
    bool ok;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {R"({"b":"2","a":"1"})", true, {{"a", "1"}, {"b", "2"}}},
      {R"({})", true, {}},
      {"null", true, {}},
      {R"({"k":null})", true, {{"k", ""}}},
      {R"({"k":"1","k":"2"})", true, {{"k", "2"}}},
      {R"({"k":1})", false, {}},
      {R"({"k":true})", false, {}},
      {R"({"k":{}})", false, {}},
      {R"({"k":[]})", false, {}},
      {R"(["a"])", false, {}},
      {R"("a")", false, {}},
  };
  for (const Case& c : cases) {
    auto value = Parse(c.input);
    ASSERT_TRUE(value.has_value()) << c.input;
    std::map<std::string, std::string> got;
    EXPECT_EQ(DecodeStringMap(*value, &got).has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.input;
    }
  }
}

TEST(JsonReaderTest, KeepsDocumentOrderAndRepeatedKeys) {
  auto value = Parse(R"({"b":1,"a":[true,null],"b":2.50})");
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->members.size(), 3u);
  EXPECT_EQ(value->members[0].first, "b");
  EXPECT_EQ(value->members[1].second.items.size(), 2u);
  EXPECT_EQ(value->members[2].second.text, "2.50");
}

TEST(JsonReaderTest, RefusesExcessiveNesting) {
  const std::string deep(100000, '[');
  auto value = Parse(deep);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "exceeded max depth of 10000");
}

}  // namespace
}  // namespace common::json
