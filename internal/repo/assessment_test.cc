#include "internal/repo/assessment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file.h"
#include "testing/repo_fixture.h"
#include "testing/time.h"

namespace repo {
namespace {

using fitsweep_testing::At;
using fitsweep_testing::RepoTest;

class AssessmentRepositoryTest : public RepoTest {
 protected:
  std::vector<std::optional<std::string>> Column(const std::string& sql) {
    auto column = testdb_->admin().Column(sql);
    EXPECT_TRUE(column) << column.error().message();
    return column.value_or(std::vector<std::optional<std::string>>{});
  }

  AssessmentRepository Repo() { return AssessmentRepository(db_); }
};

using Texts = std::vector<std::optional<std::string>>;

TEST_F(AssessmentRepositoryTest, CreatesTheTableAsTheSchemaFileHasIt) {
  // The schema file holds the very statements that create the table.
  auto schema = common::ReadFile(FITSWEEP_SCHEMA_SQL);
  ASSERT_TRUE(schema) << schema.error().message();
  EXPECT_NE(schema->find(std::string(kCreateAssessmentsTable) + ";\n"), std::string::npos);
  EXPECT_NE(schema->find(std::string(kCreateAssessmentsIndex) + ";\n"), std::string::npos);

  Sql("DROP TABLE job_assessments");
  auto checked = Repo().CheckTable();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "table job_assessments does not exist");
  EXPECT_EQ(checked.error().code(), common::ErrorCode::kNotFound);

  ASSERT_TRUE(Repo().EnsureTable());
  EXPECT_EQ(Column("SELECT indexname FROM pg_indexes WHERE tablename = 'job_assessments'"
                   " ORDER BY indexname"),
            (Texts{"job_assessments_latest", "job_assessments_pkey"}));
  // A second start finds it and leaves it as it is.
  Sql("INSERT INTO job_assessments (job_id, assessed_at, model, outcome)"
      " VALUES (1, now(), 'm', 'error')");
  ASSERT_TRUE(Repo().EnsureTable());
  EXPECT_EQ(Column("SELECT count(*) FROM job_assessments"), (Texts{"1"}));
}

// A table made before the request digests, reuse and cached tokens gains
// their columns at start and keeps its rows; the index of digests comes
// with reuse.
TEST_F(AssessmentRepositoryTest, AnOlderTableGainsTheNewColumns) {
  Sql("ALTER TABLE job_assessments DROP COLUMN request_sha256, DROP COLUMN reused_from,"
      " DROP COLUMN cached_tokens;"
      "INSERT INTO job_assessments (job_id, assessed_at, model, outcome)"
      " VALUES (1, now(), 'm', 'error')");
  auto checked = Repo().CheckTable();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "table job_assessments has no columns request_sha256, reused_from, cached_tokens");

  ASSERT_TRUE(Repo().EnsureTable(/*forReuse=*/true));
  EXPECT_EQ(Column("SELECT count(*) || ' ' || count(request_sha256) FROM job_assessments"),
            (Texts{"1 0"}));
  EXPECT_EQ(Column("SELECT indexname FROM pg_indexes WHERE tablename = 'job_assessments'"
                   " ORDER BY indexname"),
            (Texts{"job_assessments_latest", "job_assessments_pkey", "job_assessments_request"}));
}

// The newest verdict of its own for the digest within the window; never
// an error, a reused row, another digest or an older one.
TEST_F(AssessmentRepositoryTest, FindsTheNewestReusableVerdict) {
  Sql("INSERT INTO job_assessments (job_id, assessed_at, model, outcome, recommendation,"
      " confidence_score, summary, matching_skills, request_sha256, reused_from) VALUES"
      " (1, timestamptz '2000-01-01', 'm', 'analyzed', 'apply', 60, 'old', '[\"C++\"]', 'aa', "
      "NULL),"
      " (2, timestamptz '2026-12-01 10:11:12.5+00', 'm', 'analyzed', 'apply', 70, 'new',"
      "  '[\"Go\"]', 'aa', NULL),"
      " (3, now() - interval '1 hour', 'm', 'analyzed', 'apply', 80, 'reused', '[]', 'aa', 2),"
      " (4, now() - interval '1 hour', 'm', 'error', NULL, NULL, NULL, NULL, 'aa', NULL),"
      " (5, now() - interval '1 hour', 'm', 'analyzed', 'apply', 90, 'other', '[]', 'bb', NULL)");
  const std::int64_t day = 86400;
  const std::string newest = *Column("SELECT id FROM job_assessments WHERE job_id = 2")[0];

  auto found = Repo().FindReusable("aa", 36500 * day);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->rowID, std::stoll(newest));
  EXPECT_EQ((*found)->jobID, 2);
  EXPECT_EQ((*found)->assessedAt, At(2026, 12, 1, 10, 11, 12, 500000));
  EXPECT_EQ((*found)->verdict, (domain::JobAnalysisResult{.Recommendation = "apply",
                                                          .ConfidenceScore = 70,
                                                          .MatchingSkills = {"Go"},
                                                          .Summary = "new"}));
  for (const auto& [sha, within] :
       std::vector<std::pair<std::string, std::int64_t>>{{"aa", 5 * day}, {"cc", 36500 * day}}) {
    auto none = Repo().FindReusable(sha, within);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(none->has_value()) << sha;
  }
}

TEST_F(AssessmentRepositoryTest, ATableWithoutAColumnIsRefusedNamingIt) {
  Sql("ALTER TABLE job_assessments DROP COLUMN cost");
  auto s = Repo().EnsureTable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "table job_assessments has no column cost");

  Sql("ALTER TABLE job_assessments DROP COLUMN model");
  s = Repo().CheckTable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "table job_assessments has no columns model, cost");
}

// The verdict's columns are found by their names, wherever a statement puts
// them; one that is missing is named.
TEST_F(AssessmentRepositoryTest, ScansTheVerdictByColumnName) {
  const std::string values =
      " 'apply' AS recommendation, 64 AS confidence_score, 'good' AS experience_match,"
      " 'fits' AS summary, '[\"C++\"]'::jsonb AS matching_skills,"
      " '[\"Go\"]'::jsonb AS missing_skills, NULL::jsonb AS improvement_suggestions";
  const struct {
    const char* name;
    std::string sql;
    std::string error;  // empty: the verdict scans
  } cases[] = {
      {"in order", "SELECT" + values, ""},
      {"behind other columns, reversed",
       "SELECT 1 AS id, improvement_suggestions, missing_skills, matching_skills, summary,"
       " experience_match, confidence_score, recommendation FROM (SELECT" +
           values + ") AS v",
       ""},
      {"one missing",
       "SELECT recommendation, confidence_score, experience_match, matching_skills,"
       " missing_skills, improvement_suggestions FROM (SELECT" +
           values + ") AS v",
       "no column \"summary\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = db_->Exec(c.sql, {});
    ASSERT_TRUE(result) << result.error().message();
    auto verdict = ScanVerdict(result->get(), 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_EQ(*verdict, (domain::JobAnalysisResult{.Recommendation = "apply",
                                                   .ConfidenceScore = 64,
                                                   .MatchingSkills = {"C++"},
                                                   .MissingSkills = {"Go"},
                                                   .ExperienceMatch = "good",
                                                   .Summary = "fits"}));
  }
}

TEST_F(AssessmentRepositoryTest, AStatusWriteThatFailsLeavesNoRow) {
  Sql("INSERT INTO jobs (id, title, company, company_link, location, job_link, status) VALUES"
      " (1, 'Dev', 'ACME', 'l', 'Zürich', 'https://acme/1', 0);"
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
      " $$BEGIN RAISE EXCEPTION 'status is read-only'; END$$;"
      "CREATE TRIGGER refuse BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION refuse()");
  const Assessment a{.jobID = 1, .model = "m", .error = "boom"};

  auto s = Repo().StoreWithStatus(a, domain::JobStatusError);

  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ERROR: status is read-only (SQLSTATE P0001)");
  EXPECT_EQ(Column("SELECT count(*) FROM job_assessments"), (Texts{"0"}));
  EXPECT_EQ(Column("SELECT status FROM jobs"), (Texts{"0"}));
}

}  // namespace
}  // namespace repo
