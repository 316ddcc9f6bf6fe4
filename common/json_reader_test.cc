/*
 * Runs a table of JSON texts through Parse and the record decoders and compares either the decoded
 * fields or the exact error message. DecodeSample is the shared path for the record tests: it
 * parses the text, binds the fields of a fresh Sample to decoders and returns the filled record or
 * the first error. The string map, document order and nesting tests call Parse directly, because
 * they look at the tree, at another decoder or at a parse failure. Each case starts from new
 * objects, so no state passes between cases.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace common::json {
namespace {

using namespace std::string_literals;

// U+FFFD, which stands in for an escape or a byte that is no character.
constexpr char kBad[] = "\xEF\xBF\xBD";

// A record with one field of each kind the program decodes.
struct Sample {
  // Stays empty unless a member sets it, so the tables expect "" both for an absent member and for
  // a null one.
  std::string text;
  std::int64_t number = 0;
  std::vector<std::string> list;
  struct Inner {
    // Reached through a nested DecodeObject call, which is what gives an error message its second
    // "field ... of ..." part.
    std::int64_t count = 0;
  } inner;
};

// Syntax errors come back with Parse's message unchanged, while decoding errors carry the field
// and type names, so one table can check both sorts. The type names "Sample" and "Inner" passed to
// DecodeObject are the ones that appear in the expected messages.
Result<Sample> DecodeSample(std::string_view text) {
  auto value = Parse(text);
  if (!value) return Fail(value.error());
  Sample s;
  // Declared before the outer table because the "inner" decoder captures this array by reference.
  // The decoders also write straight into s, so s and both arrays have to stay alive until
  // DecodeObject returns.
  const Field inner_fields[] = {
      {"count", [&](const Value& v) { return DecodeInt64(v, &s.inner.count); }},
  };
  const Field fields[] = {
      {"text", [&](const Value& v) { return DecodeString(v, &s.text); }},
      {"number", [&](const Value& v) { return DecodeInt64(v, &s.number); }},
      {"list", [&](const Value& v) { return DecodeStringList(v, &s.list); }},
      {"inner", [&](const Value& v) { return DecodeObject(v, "Inner", inner_fields); }},
  };
  // On failure s may already hold members decoded before the bad one; returning only the error
  // drops that partial record.
  if (Status st = DecodeObject(*value, "Sample", fields); !st) {
    return Fail(st.error());
  }
  return s;
}

// Members a case leaves out are expected at their defaults, so every row also checks that decoding
// one field doesn't disturb the others.
TEST(JsonReaderTest, DecodesRecords) {
  struct Case {
    std::string input;
    std::string text;
    std::int64_t number;
    std::vector<std::string> list;
    std::int64_t count;
  };
  // "Text" and "text" both land in the text field, so the later member decides and gives "exact".
  // Expected values with an embedded NUL need the s suffix, since a plain literal would be cut at
  // the NUL, and kBad + ""s makes one operand a std::string because two character pointers can't
  // be added. Of the bytes FF C3 A9 E2 82, FF gives one U+FFFD, C3 A9 stays as one character, and
  // the unfinished E2 82 gives two.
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
      {R"({"text":"a\u0000b"})", "a\0b"s, 0, {}, 0},
      // Escapes of UTF-16 surrogates: a pair gives one character, any other
      // surrogate gives U+FFFD and what follows it is read on its own.
      {R"({"text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", 0, {}, 0},
      {R"({"text":"ok \ud83d"})", "ok "s + kBad, 0, {}, 0},
      {R"({"text":"\ude00\ud83d"})", kBad + ""s + kBad, 0, {}, 0},
      {R"({"text":"\ud83dA\ud83d\u0041"})", kBad + "A"s + kBad + "A", 0, {}, 0},
      {R"({"text":"\ud83d\ud83d\ude00"})", kBad + "\xF0\x9F\x98\x80"s, 0, {}, 0},
      // Bytes that are not UTF-8 each give U+FFFD; sound characters stay.
      {"{\"text\":\"a\xFF\xC3\xA9\xE2\x82\"}", "a"s + kBad + "\xC3\xA9" + kBad + kBad, 0, {}, 0},
      {"{\"text\":\"\xED\xA0\x80\xC0\xAF\"}", kBad + ""s + kBad + kBad + kBad + kBad, 0, {}, 0},
      // Numbers beyond a double's range are sound JSON; only a field that
      // takes them can refuse them.
      {R"({"big":1e400,"tiny":-1e-400,"long":)" + std::string(400, '9') + R"(,"text":"a"})",
       "a",
       0,
       {},
       0},
  };
  for (const Case& c : cases) {
    auto got = DecodeSample(c.input);
    // Must be an ASSERT, as the lines below dereference got. The streamed operands are evaluated
    // only when the assertion fails, so error() isn't called on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
    EXPECT_EQ(got->text, c.text) << c.input;
    EXPECT_EQ(got->number, c.number) << c.input;
    EXPECT_EQ(got->list, c.list) << c.input;
    EXPECT_EQ(got->inner.count, c.count) << c.input;
  }
}

// Covers both stages: texts that Parse refuses, and well-formed texts whose values don't suit the
// fields of Sample.
TEST(JsonReaderTest, RejectsWithReason) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Offsets count bytes from 0: in {"a":tru} the literal starts at 5, and the brace found where
  // its last letter belongs is at 8. Printable characters are quoted in the message, while control
  // and non-ASCII bytes are shown in hex. 85.0 and 8.5e1 equal 85 but are refused, because the
  // integer decoder goes by how the number is written. 9223372036854775808 is one above the
  // largest int64, so it gets the range message instead.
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
      // A NUL byte is a character like any other: it doesn't end the input.
      {"{}\0x"s, "invalid character byte 0x00 at offset 2"},
      {"{\"text\":\"a\"}\0"s, "invalid character byte 0x00 at offset 12"},
      {"\0{}"s, "invalid character byte 0x00 at offset 0"},
      {"{\"text\":\"a\0\"}"s, "invalid character byte 0x00 at offset 10"},
      {"{\"text\":\"a\nb\"}", "invalid character byte 0x0a at offset 10"},
      {R"({"text":"\x"})", "invalid character 'x' at offset 10"},
      {R"({"text":"\u12G4"})", "invalid character 'G' at offset 13"},
      {R"({"text":"\ud83d\u12G4"})", "invalid character 'G' at offset 19"},
      {R"({"text":"\ud83d)", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' at offset 1"},
      {"01", "invalid character '1' at offset 1"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' at offset 2"},
      {"1e+", "unexpected end of JSON input"},
      {".5", "invalid character '.' at offset 0"},
      {"[1,]", "invalid character ']' at offset 3"},
      {R"({"a" 1})", "invalid character '1' at offset 5"},
      {R"({"a":1,})", "invalid character '}' at offset 7"},
      {"{1:2}", "invalid character '1' at offset 1"},
      {"[1]", "cannot decode array into Sample"},
      {"\"s\"", "cannot decode string into Sample"},
      {"85", "cannot decode number into Sample"},
      {"true", "cannot decode bool into Sample"},
      {R"({"number":85.0})", "field number of Sample: cannot decode number 85.0 into int64"},
      {R"({"number":8.5e1})", "field number of Sample: cannot decode number 8.5e1 into int64"},
      {R"({"number":1e2})", "field number of Sample: cannot decode number 1e2 into int64"},
      {R"({"number":1e400})", "field number of Sample: cannot decode number 1e400 into int64"},
      {R"({"text":1e400})", "field text of Sample: cannot decode number into string"},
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
    // Stops the test if a case decodes after all, since error() is read on the next line.
    ASSERT_FALSE(got.has_value()) << c.input;
    // Compares the whole message, so a change of wording, offset or field path in the reader shows
    // up here.
    EXPECT_EQ(got.error().message(), c.error) << c.input;
  }
}

TEST(JsonReaderTest, DecodesStringMaps) {
  struct Case {
    std::string input;
    bool ok;
    std::map<std::string, std::string> want;
  };
  // A null member still creates its key, with empty text, whereas a null document adds no entries.
  // For the rows with ok false, want is only a filler.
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
    // Every input here is sound JSON, so a row that is expected to fail has to fail in
    // DecodeStringMap and not in Parse.
    ASSERT_TRUE(value.has_value()) << c.input;
    std::map<std::string, std::string> got;
    EXPECT_EQ(DecodeStringMap(*value, &got).has_value(), c.ok) << c.input;
    // After a failed decode the content of got is left unchecked, so the test promises nothing
    // about it.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.input;
    }
  }
}

// Looks at the tree itself, because decoding into a record or a map would hide the order and the
// first of two equal keys.
TEST(JsonReaderTest, KeepsDocumentOrderAndRepeatedKeys) {
  auto value = Parse(R"({"b":1,"a":[true,null],"b":2.50})");
  ASSERT_TRUE(value.has_value());
  // Guards the indexing below; a parser that merged the two "b" members would leave only 2.
  ASSERT_EQ(value->members.size(), 3u);
  EXPECT_EQ(value->members[0].first, "b");
  // The null element counts, so [true,null] has 2 items.
  EXPECT_EQ(value->members[1].second.items.size(), 2u);
  // The trailing zero shows that the literal was kept and not rebuilt from a converted number.
  EXPECT_EQ(value->members[2].second.text, "2.50");
}

// None of the 100000 brackets is closed, so the text is also incomplete. Getting the depth message
// instead of "unexpected end of JSON input" shows that parsing stops at the limit, before it
// reaches the end.
TEST(JsonReaderTest, RefusesExcessiveNesting) {
  const std::string deep(100000, '[');
  auto value = Parse(deep);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "exceeded max depth of 10000");
}

}  // namespace
}  // namespace common::json
