/*
 * Runs AssessmentRepository against a PostgreSQL database and checks both sides of it: the table
 * it creates, extends or refuses, and the rows it stores and selects. Most tests plant rows with
 * raw SQL through the fixture's Sql and read them back through the repository; the storing test
 * goes the other way and inspects the result through Column as well. Repository objects are made
 * per call over the shared db_, so what one call leaves for the next lies in the database. Error
 * texts are compared whole, including the order in which they name columns.
 */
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
  // Asks through the fixture's admin handle instead of db_, so a check doesn't go through the
  // repository it is checking. A query that fails records a test failure and gives an empty list,
  // which then also differs from a non-empty Texts it is compared with.
  std::vector<std::optional<std::string>> Column(const std::string& sql) {
    auto column = testdb_->admin().Column(sql);
    EXPECT_TRUE(column) << column.error().message();
    return column.value_or(std::vector<std::optional<std::string>>{});
  }

  // Returns a new object by value each time, so two calls in a row, such as EnsureTable run twice,
  // meet as two starts of the program would: through the table alone.
  AssessmentRepository Repo() { return AssessmentRepository(db_); }
};

using Texts = std::vector<std::optional<std::string>>;

TEST_F(AssessmentRepositoryTest, CreatesTheTableAsTheSchemaFileHasIt) {
  // The schema file holds the very statements that create the table.
  auto schema = common::ReadFile(FITSWEEP_SCHEMA_SQL);
  ASSERT_TRUE(schema) << schema.error().message();
  // The constants and the schema file must agree byte for byte, white space included, and the
  // appended ";\n" means the file's statement has to end where the constant ends. A change to one
  // of them needs the same change in the other.
  EXPECT_NE(schema->find(std::string(kCreateAssessmentsTable) + ";\n"), std::string::npos);
  EXPECT_NE(schema->find(std::string(kCreateAssessmentsIndex) + ";\n"), std::string::npos);

  // The fixture's database already holds the table, so it has to go before a missing table can be
  // reported and then created.
  Sql("DROP TABLE job_assessments");
  auto checked = Repo().CheckTable();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "table job_assessments does not exist");
  EXPECT_EQ(checked.error().code(), common::ErrorCode::kNotFound);

  // Without forReuse just two indexes are expected, the primary key's and the one for the latest
  // rows; the index of digests must not appear here.
  ASSERT_TRUE(Repo().EnsureTable());
  EXPECT_EQ(Column("SELECT indexname FROM pg_indexes WHERE tablename = 'job_assessments'"
                   " ORDER BY indexname"),
            (Texts{"job_assessments_latest", "job_assessments_pkey"}));
  // A second start finds it and leaves it as it is.
  Sql("INSERT INTO job_assessments (job_id, assessed_at, model, outcome)"
      " VALUES (1, now(), 'm', 'error')");
  ASSERT_TRUE(Repo().EnsureTable());
  // A count of 1 shows that the second EnsureTable did not drop and recreate the table.
  EXPECT_EQ(Column("SELECT count(*) FROM job_assessments"), (Texts{"1"}));
}

// A table made before the request digests, reuse and cached tokens gains
// their columns at start and keeps its rows; the index of digests comes
// with reuse.
TEST_F(AssessmentRepositoryTest, AnOlderTableGainsTheNewColumns) {
  // Taking the three columns away rebuilds the older layout, and the row planted in the same call
  // is the one that must survive the upgrade.
  Sql("ALTER TABLE job_assessments DROP COLUMN request_sha256, DROP COLUMN reused_from,"
      " DROP COLUMN cached_tokens;"
      "INSERT INTO job_assessments (job_id, assessed_at, model, outcome)"
      " VALUES (1, now(), 'm', 'error')");
  auto checked = Repo().CheckTable();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "table job_assessments has no columns request_sha256, reused_from, cached_tokens");

  ASSERT_TRUE(Repo().EnsureTable(/*forReuse=*/true));
  // count(*) counts rows while count(request_sha256) skips NULLs, so "1 0" says that the old row
  // is still there and that its new column was left NULL.
  EXPECT_EQ(Column("SELECT count(*) || ' ' || count(request_sha256) FROM job_assessments"),
            (Texts{"1 0"}));
  EXPECT_EQ(Column("SELECT indexname FROM pg_indexes WHERE tablename = 'job_assessments'"
                   " ORDER BY indexname"),
            (Texts{"job_assessments_latest", "job_assessments_pkey", "job_assessments_request"}));
}

// The newest verdict of its own for the digest within the window; never
// an error, a reused row, another digest or an older one.
TEST_F(AssessmentRepositoryTest, FindsTheNewestReusableVerdict) {
  // Postings 1 and 2 are the two candidates for 'aa'. Posting 3 drops out because reused_from is
  // set, 4 because its outcome is an error, 5 because its digest is 'bb'; these three are an hour
  // old, so their age is not what excludes them.
  Sql("INSERT INTO job_assessments (job_id, assessed_at, model, outcome, recommendation,"
      " confidence_score, summary, matching_skills, request_sha256, reused_from) VALUES"
      " (1, timestamptz '2000-01-01', 'm', 'analyzed', 'apply', 60, 'old', '[\"C++\"]', 'aa', "
      "NULL),"
      " (2, timestamptz '2026-12-01 10:11:12.5+00', 'm', 'analyzed', 'apply', 70, 'new',"
      "  '[\"Go\"]', 'aa', NULL),"
      " (3, now() - interval '1 hour', 'm', 'analyzed', 'apply', 80, 'reused', '[]', 'aa', 2),"
      " (4, now() - interval '1 hour', 'm', 'error', NULL, NULL, NULL, NULL, 'aa', NULL),"
      " (5, now() - interval '1 hour', 'm', 'analyzed', 'apply', 90, 'other', '[]', 'bb', NULL)");
  // The window is given in seconds. 36500 days is about a hundred years, which takes in the row of
  // 2000-01-01 too, so there the newer date has to decide between postings 1 and 2.
  const std::int64_t day = 86400;
  // The table assigns the row ids, so the expected one is looked up by posting instead of assumed.
  const std::string newest = *Column("SELECT id FROM job_assessments WHERE job_id = 2")[0];

  auto found = Repo().FindReusable("aa", 36500 * day);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->rowID, std::stoll(newest));
  EXPECT_EQ((*found)->jobID, 2);
  // The stored 12.5 seconds come back as 12 seconds and 500000 microseconds.
  EXPECT_EQ((*found)->assessedAt, At(2026, 12, 1, 10, 11, 12, 500000));
  // The insert names no missing skills, experience match or suggestions, so those members must
  // equal the defaults of JobAnalysisResult.
  EXPECT_EQ((*found)->verdict, (domain::JobAnalysisResult{.Recommendation = "apply",
                                                          .ConfidenceScore = 70,
                                                          .MatchingSkills = {"Go"},
                                                          .Summary = "new"}));
  // The first pair narrows the window, the second keeps it wide and asks for a digest that no row
  // has. Finding nothing is a success that holds an empty optional, not an error.
  for (const auto& [sha, within] :
       std::vector<std::pair<std::string, std::int64_t>>{{"aa", 5 * day}, {"cc", 36500 * day}}) {
    auto none = Repo().FindReusable(sha, within);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(none->has_value()) << sha;
  }
}

TEST_F(AssessmentRepositoryTest, ATableWithoutAColumnIsRefusedNamingIt) {
  // EnsureTable adds the columns of the previous upgrade test, but cost is not one of those: its
  // absence is an error that names it.
  Sql("ALTER TABLE job_assessments DROP COLUMN cost");
  auto s = Repo().EnsureTable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "table job_assessments has no column cost");

  // With two columns gone the message turns to the plural, and it names model before cost although
  // cost was dropped first, so the order is not that of the drops.
  Sql("ALTER TABLE job_assessments DROP COLUMN model");
  s = Repo().CheckTable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "table job_assessments has no columns model, cost");
}

// Every field comes back as it went in; what PostgreSQL can't hold (a NUL
// byte, a byte that is not UTF-8) as U+FFFD. The verdict's columns of an
// error stay NULL, as does its usage when no reply gave one.
TEST_F(AssessmentRepositoryTest, StoresEachFieldWithTheStatus) {
  // Both postings start with status 0, so the 1 and 2 seen later can only come from
  // StoreWithStatus. Title, company, location and link of a report entry are taken from these
  // rows.
  Sql("INSERT INTO jobs (id, title, company, company_link, location, job_link, status) VALUES"
      " (1, 'Dev', 'ACME', 'l', 'Zürich', 'https://acme/1', 0),"
      " (2, 'Ops', 'Initech', 'l', 'Remote', 'https://initech/2', 0)");
  // Left non-const because the expected suggestion is changed below to its stored form. The texts
  // mix quotes, markup, a line break and non-ASCII letters, and the suggestion is built with an
  // explicit length since a plain literal would end at its NUL.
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
  // Carries an error and no verdict. The 0xff byte and the NUL are appended as single characters,
  // which keeps the NUL from ending the text early.
  const Assessment failed{
      .jobID = 2,
      .assessedAt = At(2025, 10, 11, 9, 0, 0),
      .model = "test/model",
      .error = std::string("failed to execute completion: ") + '\xff' + '\0' + '!',
  };

  ASSERT_TRUE(Repo().StoreWithStatus(analyzed, domain::JobStatusAnalyzed));
  ASSERT_TRUE(Repo().StoreWithStatus(failed, domain::JobStatusError));

  EXPECT_EQ(Column("SELECT status FROM jobs ORDER BY id"), (Texts{"1", "2"}));
  // concat_ws skips NULL arguments, so the error row shrinks to "2|error|f": its recommendation,
  // score, skills, tokens and cost are all NULL. In the first row the empty list of missing skills
  // shows as [], which is a value and not NULL.
  EXPECT_EQ(Column("SELECT concat_ws('|', job_id, outcome, recommendation, confidence_score,"
                   " missing_skills, prompt_tokens, cost, error IS NULL)"
                   " FROM job_assessments ORDER BY id"),
            (Texts{"1|analyzed|apply|87|[]|700|0.00123|t", "2|error|f"}));

  auto entries = Repo().LatestAssessments({.all = true});
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  // The NUL between a and b was replaced when the row was stored; the other texts must match
  // unchanged.
  analyzed.verdict->ImprovementSuggestions = {"a\uFFFDb"};
  EXPECT_EQ((*entries)[0], (ReportEntry{.assessment = analyzed,
                                        .title = "Dev",
                                        .company = "ACME",
                                        .location = "Zürich",
                                        .jobLink = "https://acme/1"}));
  Assessment failedAsStored = failed;
  // The 0xff byte and the NUL each give one U+FFFD, and the "!" behind them shows that the text
  // was not cut at the NUL.
  failedAsStored.error = "failed to execute completion: \uFFFD\uFFFD!";
  EXPECT_EQ((*entries)[1].assessment, failedAsStored);
}

TEST_F(AssessmentRepositoryTest, AStatusWriteThatFailsLeavesNoRow) {
  // The trigger refuses every UPDATE of jobs but leaves inserts into job_assessments alone. An
  // assessment kept in spite of the failed status write would therefore show as a count of 1
  // below.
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

// The latest row of each posting decides whether and where it shows.
TEST_F(AssessmentRepositoryTest, LatestAssessmentsFilteredBestFirst) {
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
  // The latest rows are: 1 with 70, 2 and 5 with 85, 3 with do_not_apply and 40, 6 with 60 (the
  // later of two equal times), 4 and 7 with errors. Hence 5, 2, 1, 6: the tie at 85 goes to the
  // newer row. With all, 3 follows, then the errors, newest first: 7 at 20 minutes before 4 at 30.
  // A day's window drops 2 and 6, and a least score drops the errors.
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
    auto entries = Repo().LatestAssessments(c.filter);
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<std::int64_t> ids;
    // Comparing the ids as a list checks the order as well as which postings are present.
    for (const ReportEntry& e : *entries) ids.push_back(e.assessment.jobID);
    EXPECT_EQ(ids, c.ids);
  }
  auto all = Repo().LatestAssessments({.all = true});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].title, "job 5");
  // Index 2 is posting 1 in the order 5, 2, 1, 6, 3, 7, 4. Its 70 is neither the older 95 nor the
  // shadow model's 20.
  EXPECT_EQ((*all)[2].assessment.verdict->ConfidenceScore, 70);
  EXPECT_EQ((*all)[5].title, "");  // posting 7 has no row
}

// A score outside 0 to 100 is kept as stored, yet never ranks: it comes
// after every valid score and a least score above 0 never matches it.
TEST_F(AssessmentRepositoryTest, ScoresOutOfRangeComeLastAndNeverMeetALeastScore) {
  Sql("INSERT INTO jobs (id, title, company, company_link, location, job_link, status)"
      " SELECT i, 'job ' || i, 'c', 'l', 'r', 'https://j/' || i, 1 FROM generate_series(1, 4) i");
  Sql("INSERT INTO job_assessments (job_id, assessed_at, model, outcome, recommendation,"
      " confidence_score) VALUES"
      " (1, now(), 'm', 'analyzed', 'apply', 999999),"
      " (2, now(), 'm', 'analyzed', 'apply', 40),"
      " (3, now(), 'm', 'analyzed', 'apply', -5),"
      " (4, now(), 'm', 'analyzed', 'apply', 100)");
  // The valid scores 100 and 40 lead, so postings 4 and 2 come before 1 and 3. A least score of 30
  // leaves out 999999 even though it is the larger number, while a least score of 0 filters
  // nothing: -5 still shows.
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
    auto entries = Repo().LatestAssessments(c.filter);
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<std::int64_t> ids;
    for (const ReportEntry& e : *entries) ids.push_back(e.assessment.jobID);
    EXPECT_EQ(ids, c.ids);
  }
  // Index 2 is posting 1, whose score is handed out as stored and not clamped to 100.
  EXPECT_EQ((*Repo().LatestAssessments({}))[2].assessment.verdict->ConfidenceScore, 999999);
}

}  // namespace
}  // namespace repo
