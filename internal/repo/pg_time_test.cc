/*
 * Checks the parser against a table of texts, each paired with a column kind and either the
 * expected instant or a piece of the error message. One loop runs every row through the same call
 * and branches on whether an instant is expected.
 */
#include "internal/repo/pg_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/time.h"

namespace repo {
namespace {

using fitsweep_testing::At;

struct Case {
  std::string text;
  TimeKind kind;
  std::optional<domain::Timestamp> want;  // nullopt: the parse fails
  std::string error = "";                 // part of the failure's text
};

TEST(ParsePgTimeTest, Cases) {
  const auto D = TimeKind::kDate;
  const auto T = TimeKind::kTimestamp;
  const auto TZ = TimeKind::kTimestampTZ;
  // The offset rows are chosen so that the result is a plain UTC time: 23:34:05-03:30 adds 12600
  // seconds and rolls over to 03:04:05 the next day, while 00:19:32+00:19:32 cancels to midnight.
  const Case cases[] = {
      {"1970-01-01", D, At(1970, 1, 1)},
      {"2024-02-29", D, At(2024, 2, 29)},
      {"0044-03-15 BC", D, At(-43, 3, 15)},
      {"10000-01-01", D, At(10000, 1, 1)},
      {"1999-12-31 23:59:59", T, At(1999, 12, 31, 23, 59, 59)},
      {"2024-01-02 03:04:05.5", T, At(2024, 1, 2, 3, 4, 5, 500000)},
      {"2024-01-02 03:04:05.000001", T, At(2024, 1, 2, 3, 4, 5, 1)},
      {"1969-12-31 23:59:59.999999", T, At(1969, 12, 31, 23, 59, 59, 999999)},
      {"2024-01-02 03:04:05+00", TZ, At(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02 08:49:05.25+05:45", TZ, At(2024, 1, 2, 3, 4, 5, 250000)},
      {"2024-01-01 23:34:05-03:30", TZ, At(2024, 1, 2, 3, 4, 5)},
      {"1900-01-01 00:19:32+00:19:32", TZ, At(1900, 1, 1)},
      {"0001-01-01 01:00:00+01 BC", TZ, At(0, 1, 1)},
      {"infinity", TZ, std::nullopt, "\"infinity\" is not a point in time"},
      {"-infinity", T, std::nullopt, "\"-infinity\" is not a point in time"},
      {"infinity", D, std::nullopt, "is not a point in time"},
      {"2023-02-29", D, std::nullopt, "cannot parse \"2023-02-29\" as a date"},
      {"2024-13-01", D, std::nullopt, "cannot parse"},
      {"24-01-01", D, std::nullopt, "cannot parse"},
      {"2024-01-02 03:04:05", TZ, std::nullopt, "as a timestamp with time zone"},
      {"2024-01-02T03:04:05", T, std::nullopt, "cannot parse"},
      {"2024-01-02 24:00:00", T, std::nullopt, "cannot parse"},
      {"2024-01-02 03:04:05.1234567", T, std::nullopt, "cannot parse"},
      {"2024-01-02 03:04:05+05:60", TZ, std::nullopt, "cannot parse"},
      {"01/02/2024 03:04:05.00 CET", TZ, std::nullopt, "cannot parse"},
      {"2024-01-02 ", D, std::nullopt, "cannot parse"},
      {"", T, std::nullopt, "cannot parse \"\""},
      {"5874897-12-31", D, std::nullopt, "is out of range"},
      {"294276-12-31 23:59:59", T, std::nullopt, "is out of range"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure by its text alone; "infinity" occurs under two kinds.
    SCOPED_TRACE(c.text);
    auto got = ParsePgTime(c.text, c.kind);
    if (c.want) {
      // Fatal, because the next line dereferences the result; a failure here also ends the loop,
      // leaving later rows unchecked.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // Matches a substring, so a row can pin down the quoted input, the kind's name or just the
      // sort of failure.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace repo
