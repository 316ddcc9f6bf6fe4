/*
 * Runs the announcement repository against the fixture's PostgreSQL database. One test covers how
 * the table is created and checked, the other follows two rows from queueing through waiting to
 * marked. Rows are queued in committed transactions and then read through fresh repositories over
 * the same handle.
 */
#include "internal/repo/announcement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file.h"
#include "testing/repo_fixture.h"

namespace repo {
namespace {

using fitsweep_testing::RepoTest;
using Texts = std::vector<std::optional<std::string>>;

class AnnouncementRepositoryTest : public RepoTest {
 protected:
  // Reads one column through the admin connection, past the code under test. A failed query marks
  // the test as failed but lets it go on with an empty list.
  Texts Column(const std::string& sql) {
    auto column = testdb_->admin().Column(sql);
    EXPECT_TRUE(column) << column.error().message();
    return column.value_or(Texts{});
  }

  // Queues one announcement in a transaction of its own.
  Announcement Queue(std::int64_t jobID, std::string_view body) {
    // The transaction's callback returns only a status, so the queued row is carried out through
    // this variable.
    Announcement queued;
    auto s = db_->InTransaction([&](infrastructure::Tx& tx) -> common::Status {
      auto a = QueueAnnouncementIn(tx, jobID, body);
      if (!a) return common::Fail(a.error());
      queued = *a;
      return {};
    });
    EXPECT_TRUE(s) << s.error().message();
    return queued;
  }

  AnnouncementRepository Repo() { return AnnouncementRepository(db_); }
};

TEST_F(AnnouncementRepositoryTest, CreatesTheTableAsTheSchemaFileHasIt) {
  auto schema = common::ReadFile(FITSWEEP_SCHEMA_SQL);
  ASSERT_TRUE(schema) << schema.error().message();
  // The added ";\n" makes the file's statement end where the constant does; a further clause in
  // the file would fail the match.
  EXPECT_NE(schema->find(std::string(kCreateAnnouncementsTable) + ";\n"), std::string::npos);
  EXPECT_NE(schema->find(std::string(kCreateAnnouncementsIndex) + ";\n"), std::string::npos);

  Sql("DROP TABLE job_announcements");
  auto checked = Repo().CheckTable();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "table job_announcements does not exist");
  ASSERT_TRUE(Repo().EnsureTable());
  // PostgreSQL itself names the first two indexes, after the UNIQUE column and the primary key;
  // the third comes from the separate index statement.
  EXPECT_EQ(Column("SELECT indexname FROM pg_indexes WHERE tablename = 'job_announcements'"
                   " ORDER BY indexname"),
            (Texts{"job_announcements_message_id_key", "job_announcements_pkey",
                   "job_announcements_waiting"}));

  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so the lost column is reported
  // and not restored.
  Sql("ALTER TABLE job_announcements DROP COLUMN announced_at");
  auto s = Repo().EnsureTable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "table job_announcements has no column announced_at");
}

// Rows wait, oldest first, until marked; each has a message id of its own.
TEST_F(AnnouncementRepositoryTest, RowsWaitOldestFirstUntilMarked) {
  // The posting ids fall, 7 then 3, so sorting by posting instead of by age would fail the
  // comparison below.
  const Announcement first = Queue(7, R"({"jobID":7})");
  const Announcement second = Queue(3, R"({"jobID":3})");
  EXPECT_EQ(first.jobID, 7);
  EXPECT_EQ(first.body, R"({"jobID":7})");
  // A UUID as text has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.messageId.size(), 36u);
  EXPECT_NE(first.messageId, second.messageId);

  EXPECT_EQ(Repo().Waiting(), (std::vector<Announcement>{first, second}));
  EXPECT_EQ(Repo().CountWaiting(), 2);
  ASSERT_TRUE(Repo().MarkAnnounced(first.id));
  EXPECT_EQ(Repo().Waiting(), (std::vector<Announcement>{second}));
  EXPECT_EQ(Repo().CountWaiting(), 1);
  EXPECT_EQ(Column("SELECT announced_at IS NOT NULL FROM job_announcements ORDER BY id"),
            (Texts{"t", "f"}));
}

}  // namespace
}  // namespace repo
