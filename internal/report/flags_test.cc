/*
 * Runs ParseFlags over tables of argument lists, one for accepted input with the resulting options
 * and one for rejected input with the exact error text. Durations are covered through --since; the
 * flags of --evaluate are not exercised here.
 */
#include "internal/report/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace report {
namespace {

using Args = std::vector<std::string_view>;

// Each row lists every option, so a flag that changed a field it doesn't own would show up as
// well.
TEST(ReportFlagsTest, ReadsEachFlagWithItsValue) {
  struct Case {
    Args args;
    std::int64_t minScore;
    std::optional<std::int64_t> withinSeconds;
    bool all;
    Format format;
  };
  // The empty row pins the defaults. 12h is 12 * 3600 = 43200, and 2w followed by 45s leaves 45
  // because the later flag wins.
  const Case cases[] = {
      {{}, 0, std::nullopt, false, Format::kText},
      {{"--min-score", "70", "--since", "12h", "--all", "--format", "json"},
       70,
       43200,
       true,
       Format::kJSON},
      {{"--min-score=-5", "--since=30m", "--format=html"}, -5, 1800, false, Format::kHTML},
      {{"--since", "7d", "--format", "csv"}, 0, 604800, false, Format::kCSV},
      {{"--since", "2w", "--since", "45s"}, 0, 45, false, Format::kText},
      {{"--format", "csv", "--format", "text"}, 0, std::nullopt, false, Format::kText},
  };
  for (const Case& c : cases) {
    auto options = ParseFlags(c.args);
    // An ASSERT, since the lines below dereference the options, which a failed parse doesn't hold.
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(options->filter.minScore, c.minScore);
    EXPECT_EQ(options->filter.withinSeconds, c.withinSeconds);
    EXPECT_EQ(options->filter.all, c.all);
    EXPECT_EQ(options->format, c.format);
  }
}

TEST(ReportFlagsTest, BadValuesNameTheFlag) {
  struct Case {
    Args args;
    std::string error;
  };
  // The durations fail for different reasons: "3x" has no known unit, "h" is too short, "-1h" is
  // negative and "99999d" exceeds the 36600 days allowed. A bare word such as "html" is accepted
  // only by the --evaluate parser, as a labels file.
  const Case cases[] = {
      {{"--min-score", "x"}, R"(--min-score: "x" is not a whole number)"},
      {{"--min-score", "+5"}, R"(--min-score: "+5" is not a whole number)"},
      {{"--min-score=5.5"}, R"(--min-score: "5.5" is not a whole number)"},
      {{"--min-score", ""}, R"(--min-score: "" is not a whole number)"},
      {{"--since", "3x"}, R"(--since: "3x" is not a duration such as 30m, 12h or 7d)"},
      {{"--since", "h"}, R"(--since: "h" is not a duration such as 30m, 12h or 7d)"},
      {{"--since", "-1h"}, R"(--since: "-1h" is not a duration such as 30m, 12h or 7d)"},
      {{"--since", "99999d"}, R"(--since: "99999d" is not a duration such as 30m, 12h or 7d)"},
      {{"--format", "xml"}, R"(--format: "xml" is not one of text, csv, json, html)"},
      {{"--format", "TEXT"}, R"(--format: "TEXT" is not one of text, csv, json, html)"},
      {{"--all", "--format"}, "--format: a value is missing"},
      {{"--verbose"}, R"(unknown argument "--verbose")"},
      {{"--all=yes"}, R"(unknown argument "--all=yes")"},
      {{"html"}, R"(unknown argument "html")"},
  };
  for (const Case& c : cases) {
    auto options = ParseFlags(c.args);
    ASSERT_FALSE(options) << c.error;
    EXPECT_EQ(options.error().message(), c.error);
  }
}

}  // namespace
}  // namespace report
