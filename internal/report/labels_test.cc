/*
 * Checks label parsing from text in memory, with one table of inputs that must give a map and one
 * of inputs that must give an exact error. The wanted messages are compared in full, so a change
 * of wording or of line counting fails here. Only the final check, for a file that isn't there,
 * goes through ReadLabels.
 */
#include "internal/report/labels.h"

#include <gtest/gtest.h>

namespace report {
namespace {

TEST(ParseLabelsTest, SpreadsheetVariants) {
  // In the third case the title holds a comma and doubled quotes, and the summary a line break; a
  // splitter that ignored quoting would shift the label and id columns. Its last row ends in an
  // empty field and has blanks around its label.
  const struct {
    const char* name;
    std::string text;
    Labels want;
  } cases[] = {
      {"plain LF", "job_id,label\n1,apply\n2,do_not_apply\n", {{1, true}, {2, false}}},
      {"byte-order mark, CRLF, no last line break", "\xEF\xBB\xBFjob_id,label\r\n1,apply\r\n2,Apply",
       {{1, true}, {2, true}}},
      {"the report's columns in another order, headers and labels in any case",
       "title,LABEL,Job_ID,summary\r\n\"Dev, \"\"senior\"\"\",DO_NOT_APPLY,7,\"two\r\nlines\"\r\n"
       "x, apply ,8,\n",
       {{7, false}, {8, true}}},
      {"blank labels, short records and blank lines are skipped",
       "job_id,label\n1,\n,\n\n2\n3,apply\n", {{3, true}}},
      {"the same id labelled the same way twice", "job_id,label\n4,apply\n4,apply\n",
       {{4, true}}},
      {"only a header", "job_id,label\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto labels = ParseLabels("labels.csv", c.text);
    // Stops this test before the result is dereferenced, which needs a value.
    ASSERT_TRUE(labels) << labels.error().message();
    EXPECT_EQ(*labels, c.want);
  }
}

TEST(ParseLabelsTest, BadInputNamesTheFileAndLine) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "labels.csv line 1: no column \"job_id\""},
      {"job_id,verdict\n1,apply\n", "labels.csv line 1: no column \"label\""},
      {"job_id,label\n1,apply\n2,maybe\n",
       "labels.csv line 3: label \"maybe\" is neither apply nor do_not_apply"},
      {"job_id,label\n12a,apply\n", "labels.csv line 2: job_id \"12a\" is not a whole number"},
      {"job_id,label\n,apply\n", "labels.csv line 2: job_id \"\" is not a whole number"},
      // A quoted line break counts: the last record starts on line 5.
      {"job_id,title,label\r\n12,\"a\r\nb\",apply\r\n13,c,apply\r\n12,d,do_not_apply\r\n",
       "labels.csv line 5: job 12 is labelled do_not_apply here and apply on line 2"},
      {"job_id,label\n1,apply\n2,\"apply\n", "labels.csv line 3: a quoted field is not closed"},
  };
  for (const auto& c : cases) {
    auto labels = ParseLabels("labels.csv", c.text);
    ASSERT_FALSE(labels) << c.text;
    EXPECT_EQ(labels.error().message(), c.error);
    EXPECT_EQ(labels.error().code(), common::ErrorCode::kInvalid);
  }
  // The reason is the system's own text for a missing file, as POSIX platforms word it, left after
  // ReadLabels cuts the prefix.
  auto missing = ReadLabels("/nonexistent/labels.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "/nonexistent/labels.csv: cannot read: No such file or directory");
}

}  // namespace
}  // namespace report
