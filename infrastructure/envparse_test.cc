/*
 * Pins down the env-file format with tables of input text and expected pairs. ExpectCases parses
 * each text and compares the complete result, so a surplus pair fails a case just as a missing one
 * does. The last two tests also check EnvFormatError, which parses the same text again to find the
 * line and the reason.
 */
#include "infrastructure/envparse.h"

#include <gtest/gtest.h>

#include <string>

namespace infrastructure {
namespace {

using namespace std::string_literals;

struct Case {
  const char* what;
  std::string content;
  std::optional<EnvPairs> want;  // nullopt: the whole file is rejected
};

// Differs from EnvPairs{}, which means the content was accepted but held no pairs.
const std::optional<EnvPairs> kRejected = std::nullopt;

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the case in a failure message; the loop goes on to the remaining cases.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseEnv(c.content), c.want);
  }
}

// Blanks after the separator are skipped before the value is cut out, so "KEY= #x" leaves "#x"
// with no blank before its "#", and no comment is found. A name scan doesn't stop at LF, so "KEY"
// followed by "B=1" is refused at the line end, while "KEY" at the end of the text is accepted
// under the empty name.
TEST(ParseEnvTest, FormatTable) {
  ExpectCases({
      {"comment after blank", "KEY=value # note", EnvPairs{{"KEY", "value"}}},
      {"# without blank before", "KEY=a#b", EnvPairs{{"KEY", "a#b"}}},
      {"last blank-# starts the comment", "KEY=a # b # c", EnvPairs{{"KEY", "a # b"}}},
      {"blank after separator is skipped", "KEY= #x", EnvPairs{{"KEY", "#x"}}},
      {"nothing after separator", "KEY=", EnvPairs{{"KEY", ""}}},
      {"blanks after separator", "KEY= \t ", EnvPairs{{"KEY", ""}}},
      {"blanks then next line", "KEY=  \nB=1", EnvPairs{{"KEY", ""}, {"B", "1"}}},
      {"empty double quotes", "KEY=\"\"", EnvPairs{{"KEY", ""}}},
      {"export prefix", "export KEY=1", EnvPairs{{"KEY", "1"}}},
      {"colon separator", "KEY: 1", EnvPairs{{"KEY", "1"}}},
      {"hyphen in name", "MY-KEY=1", kRejected},
      {"name alone before another line", "KEY\nB=1", kRejected},
      {"name alone as last line", "A=1\nKEY", EnvPairs{{"A", "1"}, {"", "KEY"}}},
      {"double quotes process \\n", "KEY=\"a\\nb\"", EnvPairs{{"KEY", "a\nb"}}},
      {"single quotes are literal", "KEY='a\\nb'", EnvPairs{{"KEY", "a\\nb"}}},
      {"double quotes span lines", "KEY=\"one\ntwo\"", EnvPairs{{"KEY", "one\ntwo"}}},
      {"braced reference", "A=1\nB=${A}x", EnvPairs{{"A", "1"}, {"B", "1x"}}},
      {"no earlier PATH in the file", "PATH=$PATH:/opt", EnvPairs{{"PATH", ":/opt"}}},
      {"escaped dollar", "KEY=\\$A", EnvPairs{{"KEY", "$A"}}},
      {"only comments and empty lines", "# one\n\n  # two\n\n", EnvPairs{}},
      {"empty file", "", EnvPairs{}},
      {"same name twice", "KEY=1\nKEY=2", EnvPairs{{"KEY", "2"}}},
  });
}

// CR LF is folded to LF before parsing. The quoted value of C spans a line end, so an unfolded CR
// would show up there. D mixes a reference with an escaped one and becomes "1$A".
TEST(ParseEnvTest, CrLfGivesTheSamePairsAsLf) {
  const std::string lf = "# c\nA=1 # n\nexport B='x'\nC=\"y\nz\"\nD=$A\\$A\n\nE: e\n";
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? "\r\n" : std::string(1, ch);
  const auto want = ParseEnv(lf);
  // Without this, two rejected texts would compare equal.
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(want->at("C"), "y\nz");
  EXPECT_EQ(ParseEnv(crlf), want);
}

// "export" followed by blanks is consumed as a prefix, which leaves no name at the end of the
// text. With no blank after it, "export" is itself the name. In single quotes a backslash stops
// the next quote from closing the value, yet stays in it, because no escapes are processed there.
TEST(ParseEnvTest, FurtherCases) {
  ExpectCases({
      {"NUL byte kept in the value", "KEY=a\0b"s, EnvPairs{{"KEY", "a\0b"s}}},
      {"file is a single export with blanks", "export  \t", kRejected},
      {"export and blanks after white space", "\n  export ", kRejected},
      {"export alone with no blank", "export", EnvPairs{{"", "export"}}},
      {"export without blank is part of the name", "exportA=1", EnvPairs{{"exportA", "1"}}},
      {"export before LF is part of the name", "export\nA=1", kRejected},
      {"comment with no line end", "A=1\n# last", EnvPairs{{"A", "1"}}},
      {"only a comment", "#x", EnvPairs{}},
      {"single quotes inside double", "KEY=\"it's 'so'\"", EnvPairs{{"KEY", "it's 'so'"}}},
      {"double quotes inside single", "KEY='say \"hi\"'", EnvPairs{{"KEY", "say \"hi\""}}},
      {"escaped double quotes", "KEY=\"a \\\"b\\\" c\"", EnvPairs{{"KEY", "a \"b\" c"}}},
      {"backslash-quote does not close single quotes", "KEY='a\\'b'", EnvPairs{{"KEY", "a\\'b"}}},
      {"lone CR ends an unquoted value", "A=1\rB=2", EnvPairs{{"A", "1"}, {"B", "2"}}},
      {"lone CR ends a value with comment", "A=x # c\rB=2", EnvPairs{{"A", "x"}, {"B", "2"}}},
  });
}

// Blanks around a name are trimmed only when a separator follows, so "KEY  " at the end of the
// text keeps its blanks in the value.
TEST(ParseEnvTest, NamesAndSeparators) {
  ExpectCases({
      {"blanks before separator dropped, inner kept", "MY KEY.x\t= v", EnvPairs{{"MY KEY.x", "v"}}},
      {"first separator wins", "A:b=c", EnvPairs{{"A", "b=c"}}},
      {"colon in value", "URL=http://h:1/", EnvPairs{{"URL", "http://h:1/"}}},
      {"empty name is kept for the load to skip", "=v", EnvPairs{{"", "v"}}},
      {"name alone with blanks at the end", "KEY  ", EnvPairs{{"", "KEY  "}}},
      {"name with LF before separator", "A\n=1", kRejected},
      {"quote in name", "A\"=1", kRejected},
      {"NUL in name", "A\0=1"s, kRejected},
  });
}

// An escape without a special meaning drops its backslash, so \t gives "t", not a tab. After a
// closing quote the parser is ready for a new statement even on the same line: 'C=3' is read as
// one, but "x" before LF is a name without a separator.
TEST(ParseEnvTest, QuotedValues) {
  ExpectCases({
      {"escapes", "KEY=\"a\\tb\\\\c\\rd\\x\"", EnvPairs{{"KEY", "atb\\c\rdx"}}},
      {"escaped LF", "KEY=\"a\\\nb\"", EnvPairs{{"KEY", "a\nb"}}},
      {"unclosed double quote", "KEY=\"abc\nB=1", kRejected},
      {"unclosed single quote", "KEY='abc", kRejected},
      // A quote right after a backslash never closes, even after "\\".
      {"doubled backslash before quote", "KEY=\"a\\\\\"", kRejected},
      {"comment and statement after closing quote", "A=\"1\" # c\nB='2'C=3 #d",
       EnvPairs{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"text after closing quote before LF", "A='1' x\nB=2", kRejected},
      {"blanks inside quotes kept", "KEY=\"  a  \"", EnvPairs{{"KEY", "  a  "}}},
      {"# inside quotes kept", "KEY=\"a # b\"", EnvPairs{{"KEY", "a # b"}}},
  });
}

// A=$A$A reads the old A before storing the new one, giving "11". In double quotes, escapes are
// processed before expansion: \\$A first becomes \$A, which expansion then turns into a literal
// "$A". In unquoted values the comment is cut before expansion, so references in it are never
// looked up.
TEST(ParseEnvTest, Expansion) {
  ExpectCases({
      {"plain reference", "A=1\nB=$A/x", EnvPairs{{"A", "1"}, {"B", "1/x"}}},
      {"longest name", "AB=2\nA=1\nC=$AB$A", EnvPairs{{"AB", "2"}, {"A", "1"}, {"C", "21"}}},
      {"braces optional each", "A=1\nB=${A\nC=$A}x", EnvPairs{{"A", "1"}, {"B", "1"}, {"C", "1x"}}},
      {"only earlier statements", "B=$A\nA=1", EnvPairs{{"B", ""}, {"A", "1"}}},
      {"latest earlier value", "A=1\nA=$A$A\nB=$A", EnvPairs{{"A", "11"}, {"B", "11"}}},
      {"lower case never expanded", "a=1\nB=$a", EnvPairs{{"a", "1"}, {"B", "$a"}}},
      {"dollar alone", "B=$ and ${}", EnvPairs{{"B", "$ and ${}"}}},
      {"in double quotes", "A=1\nB=\"<$A>\"", EnvPairs{{"A", "1"}, {"B", "<1>"}}},
      {"not in single quotes", "A=1\nB='$A'", EnvPairs{{"A", "1"}, {"B", "$A"}}},
      {"escaped in double quotes", "A=1\nB=\"\\${A}\"", EnvPairs{{"A", "1"}, {"B", "${A}"}}},
      {"escaped dollar then reference", "A=1\nB=\\$$A", EnvPairs{{"A", "1"}, {"B", "$1"}}},
      {"escaped backslash in double quotes", "A=1\nB=\"\\\\$A\"",
       EnvPairs{{"A", "1"}, {"B", "$A"}}},
      {"reference inside a comment is dropped", "A=1\nB=x # $A", EnvPairs{{"A", "1"}, {"B", "x"}}},
  });
}

// Decision: "$(" begins no reference; the text stays as written.
TEST(ParseEnvTest, DollarParenStaysLiteral) {
  // The backslash before "$" is dropped even where no reference follows, so the first and third
  // cases give the same value.
  ExpectCases({
      {"unquoted", "A=1\nB=$(A)", EnvPairs{{"A", "1"}, {"B", "$(A)"}}},
      {"double-quoted", "A=1\nB=\"x$(A)\"", EnvPairs{{"A", "1"}, {"B", "x$(A)"}}},
      {"escaped", "A=1\nB=\\$(A)", EnvPairs{{"A", "1"}, {"B", "$(A)"}}},
  });
}

// Decision: names hold ASCII letters, digits, "_", "." and blanks only; the
// blanks U+0085 and U+00A0 count in their UTF-8 form, lone bytes don't.
TEST(ParseEnvTest, NonAsciiInNames) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\x85B" would
  // be read as one escape. U+3000 is white space between statements but no blank, so a name can't
  // hold it.
  ExpectCases({
      {"letter outside ASCII", "K\xC3\x89Y=1", kRejected},
      {"Latin-1 letter as lone byte", "K\xC9Y=1", kRejected},
      {"lone 0xA0 byte", "K\xA0=1", kRejected},
      {"lone 0x85 byte", "KEY\x85=1", kRejected},
      {"trailing U+00A0 dropped", "KEY\xC2\xA0=1", EnvPairs{{"KEY", "1"}}},
      {"inner U+0085 kept",
       "A\xC2\x85"
       "B=1",
       EnvPairs{{"A\xC2\x85"
                 "B",
                 "1"}}},
      {"other Unicode space inside name",
       "A\xE3\x80\x80"
       "B=1",
       kRejected},
  });
}

// Values lose only blanks at their ends, so a trailing U+2028 stays, although the same character
// is skipped between statements. The byte-order mark is neither, so it is read as part of the name
// and refused.
TEST(ParseEnvTest, UnicodeBlanksAndWhiteSpace) {
  ExpectCases({
      {"U+00A0 and U+0085 trimmed from value", "KEY=\xC2\xA0v\xC2\x85", EnvPairs{{"KEY", "v"}}},
      {"U+00A0 before # starts a comment", "KEY=a\xC2\xA0#c", EnvPairs{{"KEY", "a"}}},
      {"lone 0xA0 before # is no blank", "KEY=a\xA0#c", EnvPairs{{"KEY", "a\xA0#c"}}},
      {"U+00A0 after export", "export\xC2\xA0KEY=1", EnvPairs{{"KEY", "1"}}},
      {"U+3000 between statements", "\xE3\x80\x80KEY=1\xE2\x80\xA8",
       EnvPairs{{"KEY", "1\xE2\x80\xA8"}}},
      {"U+2028 between statements",
       "A=1\n\xE2\x80\xA8"
       "B=2",
       EnvPairs{{"A", "1"}, {"B", "2"}}},
      {"byte-order mark is not skipped", "\xEF\xBB\xBFKEY=1", kRejected},
  });
}

// Each line doubles A: without a cap the last lines would need terabytes.
TEST(ParseEnvTest, RunawayExpansionRejected) {
  std::string content = "A=0123456789abcdef\n";
  for (int i = 0; i < 40; ++i) content += "A=$A$A\n";
  EXPECT_EQ(ParseEnv(content), kRejected);

  std::string modest = "A=0123456789abcdef\n";
  // Sixteen doublings add about 2 MiB in total and leave A at 16 * 2^16 bytes, or 1 MiB.
  for (int i = 0; i < 16; ++i) modest += "A=$A$A\n";
  const auto pairs = ParseEnv(modest);
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(pairs->at("A").size(), std::size_t{16} << 16);
  EXPECT_EQ(EnvFormatError(content), "line 21: its $NAME expansions add up to more than 16 MiB");
}

// The reason names the line and never shows a value.
TEST(ParseEnvTest, SaysWhereAndWhyItRefuses) {
  // An unclosed quote is reported at the line where it opens, though the search for its end runs
  // to the end of the text. An empty want means the content is accepted.
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"A=1\nB=2\n", ""},
      {"# settings\nA=1\nDB-PASSWORD=s3cret\n", "line 3: a name may not hold \"-\""},
      {"A=1\r\nB=\"s3cret\n\nC=3\n", "line 2: the double quote that opens a value is never closed"},
      {"A='s3cret", "line 1: the single quote that opens a value is never closed"},
      {"A=1\n\nexport  ", "line 3: \"export\" without a name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnvFormatError(c.content), c.want) << c.content;
    // Both functions must agree: there is a reason exactly when ParseEnv returns no pairs.
    EXPECT_EQ(ParseEnv(c.content).has_value(), c.want.empty()) << c.content;
  }
}

}  // namespace
}  // namespace infrastructure
