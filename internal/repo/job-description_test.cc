/*
 * Checks how rows of job_descriptions become a description and criteria, and which error prefix
 * each kind of failure gets. The first test changes the criteria column to text and runs a table
 * of SQL literals through one repository; the others keep the fixture's column type and cover
 * several rows for a posting and a missing table.
 */
#include "internal/repo/job-description.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "testing/repo_fixture.h"

namespace repo {
namespace {

using fitsweep_testing::RepoTest;

using Criteria = std::map<std::string, std::string>;

class JobDescriptionRepositoryTest : public RepoTest {};

TEST_F(JobDescriptionRepositoryTest, ConversionsAndErrors) {
  struct Case {
    std::string row;  // description and job_criteria as SQL; "" for no row
    std::string description;
    Criteria criteria;
    std::string error = "";  // the start of the error; empty: no error
  };
  const std::string unmarshal = "error unmarshaling job criteria: ";
  // An SQL NULL, '{}' and the JSON value null all give empty criteria, and of a repeated key the
  // last value wins. Where the expected error is the bare prefix, the wording after it is left
  // open.
  const Case cases[] = {
      {"", "", {}},
      {"'Build things.', NULL", "Build things.", {}},
      {"'', NULL", "", {}},
      {"'d', '{}'", "d", {}},
      {"'d', 'null'", "d", {}},
      {"'d', ' {\"Seniority\": \"Senior\", \"Remote\": null} '",
       "d",
       {{"Seniority", "Senior"}, {"Remote", ""}}},
      {"'d', '{\"k\":\"1\",\"k\":\"2\"}'", "d", {{"k", "2"}}},
      // The text is read whole: an escaped NUL stays inside its value, a
      // lone surrogate escape gives U+FFFD.
      {"'d', '{\"k\":\"a\\u0000b\", \"s\":\"ok \\ud83d\"}'",
       "d",
       {{"k", std::string("a\0b", 3)}, {"s", "ok \xEF\xBF\xBD"}}},
      {"'d', '{\"k\":1}'", "", {}, unmarshal},
      {"'d', '{\"k\":1e400}'", "", {}, unmarshal + "key k: cannot decode number into string"},
      {"'d', '{\"k\":true}'", "", {}, unmarshal},
      {"'d', '{\"k\":{}}'", "", {}, unmarshal},
      {"'d', '{\"k\":[]}'", "", {}, unmarshal},
      {"'d', ''", "", {}, unmarshal + "unexpected end of JSON input"},
      {"'d', '[]'", "", {}, unmarshal},
      {"'d', '\"text\"'", "", {}, unmarshal},
      {"'d', '1'", "", {}, unmarshal},
      {"'d', 'false'", "", {}, unmarshal},
      {"'d', '{\"k\":'", "", {}, unmarshal},
      {"'d', '{} x'", "", {}, unmarshal},
      {"NULL, '{}'",
       "",
       {},
       "error fetching job description: column 0 \"description\": cannot "
       "convert NULL to text"},
  };
  // A text column can hold what a JSON column can't, such as empty text.
  Sql("ALTER TABLE job_descriptions ALTER COLUMN job_criteria TYPE text");
  auto repo = NewJobDescriptionRepository(db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // Clears the previous case, so posting 42 has at most one row.
    Sql("DELETE FROM job_descriptions");
    // An empty row text inserts nothing, which tests the answer without rows.
    if (!c.row.empty()) {
      Sql("INSERT INTO job_descriptions (job_id, description, job_criteria)"
          " VALUES (42, " +
          c.row + ")");
    }
    auto got = repo->GetJobDescriptionByJobID(42);
    // The expected text is compared as a prefix. The remaining checks are skipped, since a failed
    // read holds no description or criteria.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->description, c.description);
    EXPECT_EQ(got->criteria, c.criteria);
  }
}

TEST_F(JobDescriptionRepositoryTest, ReadsJsonbAndTakesOneOfSeveralRows) {
  // Both rows of posting 5 carry the same criteria, so that check holds whichever row the server
  // delivers first; the description may be either one.
  Sql("INSERT INTO job_descriptions (job_id, description, job_criteria) VALUES"
      " (5, 'first', '{\"Level\": \"Mid\"}'),"
      " (5, 'second', '{\"Level\": \"Mid\"}'),"
      " (6, 'other', NULL)");
  auto repo = NewJobDescriptionRepository(db_);
  auto got = repo->GetJobDescriptionByJobID(5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->description == "first" || got->description == "second");
  EXPECT_EQ(got->criteria, (Criteria{{"Level", "Mid"}}));
}

TEST_F(JobDescriptionRepositoryTest, FailedStatementIsAFetchError) {
  Sql("DROP TABLE job_descriptions");
  auto got = NewJobDescriptionRepository(db_)->GetJobDescriptionByJobID(1);
  ASSERT_FALSE(got);
  // The server's own message follows the prefix unchanged, with its SQLSTATE.
  EXPECT_EQ(got.error().message(),
            "error fetching job description: ERROR: relation "
            "\"job_descriptions\" does not exist (SQLSTATE 42P01)");
}

}  // namespace
}  // namespace repo
