#include "internal/repo/table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/repo/announcement.h"
#include "internal/repo/assessment.h"
#include "testing/repo_fixture.h"

namespace repo {
namespace {

using fitsweep_testing::RepoTest;

class OwnTableTest : public RepoTest {
 protected:
  // One text that changes with any change to the table: its columns with
  // their types, its indexes, and its rows.
  std::string Shape(const std::string& table) {
    const std::string sql =
        "SELECT (SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', '"
        "                          ORDER BY attnum)"
        "          FROM pg_attribute WHERE attrelid = '" +
        table +
        "'::regclass"
        "           AND attnum > 0 AND NOT attisdropped)"
        " || ' | ' || coalesce((SELECT string_agg(indexname, ', ' ORDER BY indexname)"
        "                         FROM pg_indexes WHERE tablename = '" +
        table +
        "'), '')"
        " || ' | ' || coalesce((SELECT json_agg(t)::text FROM " +
        table + " t), '')";
    auto column = testdb_->admin().Column(sql);
    EXPECT_TRUE(column) << column.error().message();
    return column && column->size() == 1 && (*column)[0] ? *(*column)[0] : "";
  }
};

// A table of someone else's under one of fitsweep's names is refused and
// left exactly as it was; a table of an older fitsweep gains the columns
// added since and keeps its rows.
TEST_F(OwnTableTest, OnlyATableOfFitsweepsIsAltered) {
  const std::string assessments(kAssessmentsTable), announcements(kAnnouncementsTable);
  const auto ensureAssessments = [](std::shared_ptr<infrastructure::DB> db) {
    return AssessmentRepository(db).EnsureTable();
  };
  // Reuse adds an index on columns of fitsweep's.
  const auto ensureAssessmentsForReuse = [](std::shared_ptr<infrastructure::DB> db) {
    return AssessmentRepository(db).EnsureTable(/*forReuse=*/true);
  };
  const auto ensureAnnouncements = [](std::shared_ptr<infrastructure::DB> db) {
    return AnnouncementRepository(db).EnsureTable();
  };
  const struct {
    const char* name;
    std::string table;
    std::string setup;
    std::function<common::Status(std::shared_ptr<infrastructure::DB>)> ensure;
    std::string error;  // empty: the table is made ready as a fresh one is
  } cases[] = {
      {"someone else's assessments", assessments,
       "DROP TABLE job_assessments;"
       "CREATE TABLE job_assessments (note text, weight real);"
       "INSERT INTO job_assessments VALUES ('keep me', 0.5)",
       ensureAssessments,
       "table job_assessments has no columns id, job_id, assessed_at, model, outcome, "
       "recommendation, confidence_score, experience_match, summary, matching_skills, "
       "missing_skills, improvement_suggestions, prompt_tokens, completion_tokens, cost, error"},
      {"someone else's assessments with a column of ours", assessments,
       "DROP TABLE job_assessments;"
       "CREATE TABLE job_assessments (id bigint, job_id bigint, note text);"
       "INSERT INTO job_assessments VALUES (1, 2, 'keep me')",
       ensureAssessmentsForReuse,
       "table job_assessments has no columns assessed_at, model, outcome, recommendation, "
       "confidence_score, experience_match, summary, matching_skills, missing_skills, "
       "improvement_suggestions, prompt_tokens, completion_tokens, cost, error"},
      {"someone else's announcements", announcements,
       "DROP TABLE job_announcements;"
       "CREATE TABLE job_announcements (note text, weight real);"
       "INSERT INTO job_announcements VALUES ('keep me', 0.5)",
       ensureAnnouncements,
       "table job_announcements has no columns id, job_id, message_id, body, created_at, "
       "announced_at"},
      {"an older fitsweep's assessments", assessments,
       "ALTER TABLE job_assessments DROP COLUMN request_sha256, DROP COLUMN reused_from,"
       " DROP COLUMN cached_tokens, DROP COLUMN shadow;"
       "INSERT INTO job_assessments (id, job_id, assessed_at, model, outcome)"
       " VALUES (7, 1, timestamptz '2026-01-02 03:04:05+00', 'm', 'error')",
       ensureAssessmentsForReuse, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(c.ensure(db_));
    const std::string fresh = Shape(c.table);
    Sql(c.setup);
    const std::string before = Shape(c.table);

    common::Status s = c.ensure(db_);

    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      // The columns of a fresh table, with the row kept and the new columns
      // empty.
      const std::string after = Shape(c.table);
      EXPECT_EQ(after.substr(0, after.find(" | ")), fresh.substr(0, fresh.find(" | ")));
      EXPECT_NE(after.find(R"("id":7,"job_id":1,)"), std::string::npos) << after;
      EXPECT_NE(after.find(R"("request_sha256":null)"), std::string::npos) << after;
      // A row of before is the posting's own assessment, not a shadow's.
      if (c.table == assessments) {
        EXPECT_NE(after.find(R"("shadow":false)"), std::string::npos) << after;
      }
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(Shape(c.table), before);
  }
}

}  // namespace
}  // namespace repo
