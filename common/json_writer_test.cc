/*
 * Pins the exact bytes that the JSON writer puts out, by comparing whole strings instead of
 * parsing them back. One test drives AppendString alone through a table of inputs, the other
 * chains Writer calls into complete documents and reads them with Str. A change in escaping, comma
 * placement or number format therefore shows here as a changed string.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace common::json {
namespace {

std::string Encoded(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonWriterTest, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row with the zero byte passes its length, 4, since a std::string made from a bare literal
  // would end at that byte. Its DEL is expected to come out unescaped.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"Grüße 日本 🚀", "\"Grüße 日本 🚀\""},
      {"bad\xff"
       "end",
       R"("bad\ufffdend")"},
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong slash
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // UTF-16 surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encoded(c.in), c.want) << "input: " << c.in;
  }
}

TEST(JsonWriterTest, WritesCompactDocuments) {
  // INT64_MAX can't be held exactly by a double, so a detour through one would change its last
  // digits.
  const std::int64_t ids[] = {42, 0, -5, INT64_MAX};
  const char* want[] = {R"({"jobID":42})", R"({"jobID":0})", R"({"jobID":-5})",
                        R"({"jobID":9223372036854775807})"};
  for (int i = 0; i < 4; ++i) {
    Writer w;
    w.BeginObject().Key("jobID").Int(ids[i]).EndObject();
    EXPECT_EQ(w.Str(), want[i]);
  }

  Writer w;
  w.BeginObject().Key("messages").BeginArray();
  for (const char* role : {"system", "user"}) {
    w.BeginObject().Key("role").String(role).Key("content").String("").EndObject();
  }
  w.EndArray().Key("model").String("").EndObject();
  EXPECT_EQ(
      w.Str(),
      R"({"messages":[{"role":"system","content":""},{"role":"user","content":""}],"model":""})");

  // A raw value takes its place like any other value, commas included.
  Writer flags;
  flags.BeginArray().Bool(true).Raw(R"({"x":[1]})").Bool(false).EndArray();
  EXPECT_EQ(flags.Str(), R"([true,{"x":[1]},false])");

  Writer numbers;
  // NAN has no form in JSON and is expected as null, just like an explicit Null.
  numbers.BeginArray().Double(0.00123).Double(2).Double(1e-7).Double(NAN).Null().EndArray();
  EXPECT_EQ(numbers.Str(), "[0.00123,2,1e-07,null,null]");
}

}  // namespace
}  // namespace common::json
