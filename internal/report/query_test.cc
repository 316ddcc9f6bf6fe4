/*
 * Checks LatestAssessments against a database filled through AssessmentRepository or by plain SQL.
 * The fixture's Latest runs the query under test, while Column reads the tables directly, so
 * storing and reading are judged apart. Each test first fills jobs and job_assessments, then
 * compares whole entries or the posting ids in order. Rows that a time filter must find recent are
 * dated relative to the database's now(), so the cases hold on whatever day they run.
 */
#include "internal/report/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/repo/assessment.h"
#include "testing/repo_fixture.h"
#include "testing/time.h"

namespace report {
namespace {

using fitsweep_testing::At;
using fitsweep_testing::RepoTest;
using repo::Assessment;

class ReportQueryTest : public RepoTest {
 protected:
  // A failed query marks the test as failed and gives an empty vector, so the caller's comparison
  // still runs instead of reading a missing value.
  std::vector<std::optional<std::string>> Column(const std::string& sql) {
    auto column = testdb_->admin().Column(sql);
    EXPECT_TRUE(column) << column.error().message();
    return column.value_or(std::vector<std::optional<std::string>>{});
  }

  repo::AssessmentRepository Repo() { return repo::AssessmentRepository(db_); }
  common::Result<std::vector<ReportEntry>> Latest(const ReportFilter& filter) {
    return LatestAssessments(*db_, filter);
  }
};

using Texts = std::vector<std::optional<std::string>>;

// Every field comes back as it went in; what PostgreSQL can't hold (a NUL
// byte, a byte that is not UTF-8) as U+FFFD. The verdict's columns of an
// error stay NULL, as does its usage when no reply gave one.
TEST_F(ReportQueryTest, StoresEachFieldWithTheStatus) {
  // Both rows start with status 0, so the 1 and 2 read back below must come from StoreWithStatus.
  Sql("INSERT INTO jobs (id, title, company, company_link, location, job_link, status) VALUES"
      " (1, 'Dev', 'ACME', 'l', 'Zürich', 'https://acme/1', 0),"
      " (2, 'Ops', 'Initech', 'l', 'Remote', 'https://initech/2', 0)");
  // Not const, since its expected text is changed after storing. The 123456 microseconds check
  // that the time keeps PostgreSQL's full resolution.
  Assessment analyzed{
      .jobID = 1,
      .assessedAt = At(2025, 10, 11, 8, 56, 45, 123456),
      .model = "test/model",
      .verdict =
          domain::JobAnalysisResult{
              .Recommendation = "apply",
              .ConfidenceScore = 87,
              .MatchingSkills = {"C++", "Zürich \"quoted\"", "日本語"},
              .MissingSkills = {},
              .ExperienceMatch = "good",
              .Summary = "<script>alert('x')</script> & \"more\"\nline two",
              .ImprovementSuggestions = {std::string("a\0b", 3)},
          },
      .usage = {.reported = 1,
                .costed = 1,
                .promptTokens = 700,
                .completionTokens = 120,
                .cost = 0.00123},
  };
  // The error is built by appending characters, because a NUL inside a plain literal would end the
  // string there and lose the '!'.
  const Assessment failed{
      .jobID = 2,
      .assessedAt = At(2025, 10, 11, 9, 0, 0),
      .model = "test/model",
      .error = std::string("failed to execute completion: ") + '\xff' + '\0' + '!',
  };

  ASSERT_TRUE(Repo().StoreWithStatus(analyzed, domain::JobStatusAnalyzed));
  ASSERT_TRUE(Repo().StoreWithStatus(failed, domain::JobStatusError));

  EXPECT_EQ(Column("SELECT status FROM jobs ORDER BY id"), (Texts{"1", "2"}));
  // concat_ws leaves out NULLs, so the error's row shrinks to its job id, its outcome and the
  // final f: the verdict and usage columns picked here are NULL. The [] of the first row shows
  // that an empty list is stored as a list, not as NULL.
  EXPECT_EQ(Column("SELECT concat_ws('|', job_id, outcome, recommendation, confidence_score,"
                   " missing_skills, prompt_tokens, cost, error IS NULL)"
                   " FROM job_assessments ORDER BY id"),
            (Texts{"1|analyzed|apply|87|[]|700|0.00123|t", "2|error|f"}));

  auto entries = Latest({.all = true});
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  analyzed.verdict->ImprovementSuggestions = {"a\uFFFDb"};
  EXPECT_EQ((*entries)[0], (ReportEntry{.assessment = analyzed,
                                        .title = "Dev",
                                        .company = "ACME",
                                        .location = "Zürich",
                                        .jobLink = "https://acme/1"}));
  Assessment failedAsStored = failed;
  // Each bad byte gives its own U+FFFD: 0xFF and NUL make two, and the text around them is
  // untouched.
  failedAsStored.error = "failed to execute completion: \uFFFD\uFFFD!";
  EXPECT_EQ((*entries)[1].assessment, failedAsStored);
}

// The latest row of each posting decides whether and where it shows.
TEST_F(ReportQueryTest, LatestAssessmentsFilteredBestFirst) {
  Sql("INSERT INTO jobs (id, title, company, company_link, location, job_link, status)"
      " SELECT i, 'job ' || i, 'c', 'l', 'r', 'https://j/' || i, 1 FROM generate_series(1, 6) i");
  // Posting 7 has no row in jobs. Rows of one moment: the later stored wins.
  Sql("INSERT INTO job_assessments (job_id, assessed_at, model, outcome, recommendation,"
      " confidence_score) VALUES"
      " (1, now() - interval '2 days', 'm', 'analyzed', 'apply', 95),"
      " (1, now() - interval '1 hour', 'm', 'analyzed', 'apply', 70),"
      " (2, now() - interval '3 days', 'm', 'analyzed', 'apply', 85),"
      " (3, now() - interval '2 hours', 'm', 'analyzed', 'do_not_apply', 40),"
      " (4, now() - interval '30 minutes', 'm', 'error', NULL, NULL),"
      " (5, now() - interval '10 minutes', 'm', 'analyzed', 'apply', 85),"
      " (6, timestamptz '2000-01-01', 'm', 'analyzed', 'apply', 10),"
      " (6, timestamptz '2000-01-01', 'm', 'analyzed', 'apply', 60),"
      " (7, now() - interval '1 day', 'm', 'analyzed', 'apply', 99),"
      " (7, now() - interval '20 minutes', 'm', 'error', NULL, NULL)");
  // A shadow model's row, the newest of posting 1, shows only when asked for.
  Sql("INSERT INTO job_assessments (job_id, assessed_at, model, outcome, recommendation,"
      " confidence_score, shadow) VALUES (1, now(), 's', 'analyzed', 'apply', 20, true)");

  struct Case {
    const char* name;
    ReportFilter filter;
    std::vector<std::int64_t> ids;
  };
  // The latest rows that count are 1: 70, 2: 85, 3: do_not_apply 40, 4: error, 5: 85, 6: 60, 7:
  // error. Postings 5 and 2 tie at 85 and the newer 5 leads; the errors end the list, 7 (20
  // minutes old) before 4 (30 minutes). Older rows don't count: the 95 of posting 1 doesn't lift
  // it over a least score of 80, and the 99 of posting 7 doesn't show.
  const Case cases[] = {
      {"apply only", {}, {5, 2, 1, 6}},
      {"least score", {.minScore = 80}, {5, 2}},
      {"within a day", {.withinSeconds = 86400}, {5, 1}},
      {"all", {.all = true}, {5, 2, 1, 6, 3, 7, 4}},
      {"all with a least score", {.minScore = 50, .all = true}, {5, 2, 1, 6}},
      {"all within 45 minutes", {.withinSeconds = 2700, .all = true}, {5, 7, 4}},
      {"a shadow model's", {.all = true, .model = "s"}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = Latest(c.filter);
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<std::int64_t> ids;
    for (const ReportEntry& e : *entries) ids.push_back(e.assessment.jobID);
    EXPECT_EQ(ids, c.ids);
  }
  auto all = Latest({.all = true});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].title, "job 5");
  // 70 is from the newest row of posting 1 that is not a shadow's: neither the older 95 nor the
  // shadow's newer 20.
  EXPECT_EQ((*all)[2].assessment.verdict->ConfidenceScore, 70);
  EXPECT_EQ((*all)[5].title, "");  // posting 7 has no row
}

// A score outside 0 to 100 is kept as stored, yet never ranks: it comes
// after every valid score and a least score above 0 never matches it.
TEST_F(ReportQueryTest, ScoresOutOfRangeComeLastAndNeverMeetALeastScore) {
  Sql("INSERT INTO jobs (id, title, company, company_link, location, job_link, status)"
      " SELECT i, 'job ' || i, 'c', 'l', 'r', 'https://j/' || i, 1 FROM generate_series(1, 4) i");
  // now() is the same for every row of one statement, so equal ranks fall through to the posting
  // id: the invalid 999999 and -5 rank alike and come out as 1, then 3.
  Sql("INSERT INTO job_assessments (job_id, assessed_at, model, outcome, recommendation,"
      " confidence_score) VALUES"
      " (1, now(), 'm', 'analyzed', 'apply', 999999),"
      " (2, now(), 'm', 'analyzed', 'apply', 40),"
      " (3, now(), 'm', 'analyzed', 'apply', -5),"
      " (4, now(), 'm', 'analyzed', 'apply', 100)");
  const struct {
    const char* name;
    ReportFilter filter;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"no least score", {}, {4, 2, 1, 3}},
      {"least score", {.minScore = 30}, {4, 2}},
      {"least score of 0", {.minScore = 0, .all = true}, {4, 2, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = Latest(c.filter);
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<std::int64_t> ids;
    for (const ReportEntry& e : *entries) ids.push_back(e.assessment.jobID);
    EXPECT_EQ(ids, c.ids);
  }
  // The stored number comes back unclamped; being out of range affects ranking and filtering, not
  // the value.
  EXPECT_EQ((*Latest({}))[2].assessment.verdict->ConfidenceScore, 999999);
}

}  // namespace
}  // namespace report
