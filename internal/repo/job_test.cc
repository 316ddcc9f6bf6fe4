/*
 * Checks JobRepository against a PostgreSQL database: which postings a status selects, how their
 * columns convert, and how statuses are written. Two kinds of failure are kept apart throughout: a
 * bad value marks its own posting through ReadError, while a wrong column type or a server error
 * fails the whole read. Tests plant rows through Insert or Sql and read them through db_; those
 * that change the schema do so in the middle of a test and then read again.
 */
#include "internal/repo/job.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "testing/repo_fixture.h"
#include "testing/time.h"

namespace repo {
namespace {

using fitsweep_testing::At;
using fitsweep_testing::RepoTest;

class JobRepositoryTest : public RepoTest {
 protected:
  // Takes one or more parenthesised rows as SQL, with the values in the order of the column list:
  // id first, provider last.
  void Insert(const std::string& values) {
    Sql("INSERT INTO jobs (id, title, company, company_link, location,"
        " job_link, job_timestamp, status, provider) VALUES " +
        values);
  }
};

TEST_F(JobRepositoryTest, ReadsPendingJobsAndWritesStatusesBack) {
  // Posting 1 has every value set, posting 2 has empty texts and no timestamp, and posting 3
  // already has status 1, so a read of the pending ones must leave it out.
  Insert(
      "(1, 'Dev', 'ACME', 'https://acme', 'Zürich', 'https://acme/1',"
      "  '2024-05-06 07:08:09.5+00', 0, 5),"
      "(2, '', '', '', '', '', NULL, 0, 0),"
      "(3, 'Old', 'X', 'x', 'y', 'z', NULL, 1, 0)");
  auto repo = NewJobRepository(db_);

  auto pending = repo->GetJobsByStatus(domain::JobStatusPending);
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_EQ(pending->size(), 2u);
  // The statement has no ORDER BY, so the two rows are told apart by id and not by position.
  const domain::Job& first = (*pending)[0].ID == 1 ? (*pending)[0] : (*pending)[1];
  const domain::Job& second = (*pending)[0].ID == 1 ? (*pending)[1] : (*pending)[0];
  // The text columns are checked, not kept: nothing reads their values.
  for (const std::string* text :
       {&first.Title, &first.Company, &first.CompanyLink, &first.Location, &first.JobLink}) {
    EXPECT_EQ(*text, "");
  }
  EXPECT_EQ(first.ReadError, "");
  EXPECT_EQ(first.Provider, 0);  // never read, whatever the table holds
  EXPECT_EQ(first.JobPostTime, At(2024, 5, 6, 7, 8, 9, 500000));
  EXPECT_EQ(second.ID, 2);
  EXPECT_EQ(second.Title, "");
  // A NULL timestamp is a posting without a time, not a conversion error.
  EXPECT_EQ(second.JobPostTime, std::nullopt);

  ASSERT_TRUE(repo->UpdateJobStatus(1, domain::JobStatusAnalyzed));
  ASSERT_TRUE(repo->UpdateJobStatus(2, domain::JobStatusError));
  ASSERT_TRUE(repo->UpdateJobStatus(999, domain::JobStatusError));  // no row

  // Postings 1 and 2 have both left status 0, so an empty list is a successful read here.
  auto left = repo->GetJobsByStatus(domain::JobStatusPending);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  auto analyzed = repo->GetJobsByStatus(domain::JobStatusAnalyzed);
  ASSERT_TRUE(analyzed);
  ASSERT_EQ(analyzed->size(), 2u);  // jobs 1 and 3
  auto failed = repo->GetJobsByStatus(domain::JobStatusError);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].ID, 2);
}

// What --check asks of the table: the pending count, and every column a run
// uses, the first one missing named by the server as not found.
TEST_F(JobRepositoryTest, CountsThePendingAndChecksTheColumns) {
  // Two rows have status 0 and the third has 2, hence the expected count of 2.
  Insert(
      "(1, 'a', 'b', 'c', 'd', 'e', NULL, 0, 0), (2, 'a', 'b', 'c', 'd', 'e', NULL, 0, 0),"
      "(3, 'a', 'b', 'c', 'd', 'e', NULL, 2, 0)");
  auto repo = NewJobRepository(db_);
  auto pending = repo->CountPending();
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(*pending, 2);
  ASSERT_TRUE(repo->CheckColumns());

  // CheckColumns has just passed on the full table, so the failure that follows comes from this
  // one column.
  Sql("ALTER TABLE jobs DROP COLUMN job_timestamp");
  auto checked = repo->CheckColumns();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code(), common::ErrorCode::kNotFound);
  EXPECT_EQ(checked.error().message(),
            "ERROR: column \"job_timestamp\" does not exist (SQLSTATE 42703)");
}

TEST_F(JobRepositoryTest, UpdateTakesTheStatusFirstAndTheIdSecond) {
  // Both parameters are plain numbers, so swapping them would still be valid SQL. Status error is
  // 2: a swapped call would write status 7 into posting 2, which exists here so that such a mix-up
  // would hit a row, and posting 7 would not be found as failed.
  Insert(
      "(2, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0),"
      "(7, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
  auto repo = NewJobRepository(db_);
  ASSERT_TRUE(repo->UpdateJobStatus(7, domain::JobStatusError));
  auto failed = repo->GetJobsByStatus(domain::JobStatusError);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].ID, 7);
}

// A NULL text marks only its posting, named by its id; the rows around it
// convert.
TEST_F(JobRepositoryTest, NullTextColumnSetsOnlyItsPostingAside) {
  const char* columns[] = {"title", "company", "company_link", "location", "job_link"};
  auto repo = NewJobRepository(db_);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(columns[i]);
    Sql("DELETE FROM jobs");
    Insert(
        "(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0),"
        "(2, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0),"
        "(3, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
    // Posting 2 lies between two whole rows, so the check covers a posting before it and one after
    // it.
    Sql(std::string("UPDATE jobs SET ") + columns[i] + " = NULL WHERE id = 2");
    auto jobs = repo->GetJobsByStatus(domain::JobStatusPending);
    ASSERT_TRUE(jobs) << jobs.error().message();
    // Keyed by id because the order of the rows is not fixed.
    std::map<std::int64_t, std::string> errors;
    for (const domain::Job& job : *jobs) errors[job.ID] = job.ReadError;
    // The message counts columns from 0, where id stands, so title is column 1 and job_link column
    // 5.
    EXPECT_EQ(errors, (std::map<std::int64_t, std::string>{
                          {1, ""},
                          {2, "column " + std::to_string(i + 1) + " \"" + columns[i] +
                                  "\": cannot convert NULL to text"},
                          {3, ""}}));
  }
}

TEST_F(JobRepositoryTest, JobTimestampConversions) {
  struct Case {
    std::string type;      // of the job_timestamp column
    std::string literal;   // the stored value, as SQL
    std::string timezone;  // the session's TimeZone when it is read
    std::optional<domain::Timestamp> want;
    std::string error = "";  // part of the error; empty: the read succeeds
    bool wholeRead = false;  // the error fails the whole read, not the row
  };
  // The first two cases store one instant and read it under two session zones; the result must not
  // shift. A timestamp or date without a zone counts as UTC: noon stays 12:00 under Asia/Tokyo. 44
  // BC is year -43, as 1 BC is year 0. An infinite value marks the posting, but a text or time
  // column fails the whole read even when it holds NULL, because scanJob checks the column's type
  // before the value.
  const Case cases[] = {
      {"timestamptz", "'2024-01-02 03:04:05.123456+00'", "Asia/Kathmandu",
       At(2024, 1, 2, 3, 4, 5, 123456)},
      {"timestamptz", "'2024-01-02 03:04:05.123456+00'", "America/St_Johns",
       At(2024, 1, 2, 3, 4, 5, 123456)},
      {"timestamptz", "'1900-01-01 00:00:00+00'", "Europe/Amsterdam", At(1900, 1, 1)},
      {"timestamptz", "'0044-03-15 12:00:00+00 BC'", "UTC", At(-43, 3, 15, 12)},
      {"timestamp", "'2024-06-01 12:00:00'", "Asia/Tokyo", At(2024, 6, 1, 12)},
      {"date", "'2024-06-01'", "Pacific/Kiritimati", At(2024, 6, 1)},
      {"timestamptz", "NULL", "UTC", std::nullopt},
      {"timestamptz", "'infinity'", "UTC", std::nullopt,
       "column 6 \"job_timestamp\": \"infinity\" is not a point in time"},
      {"timestamp", "'-infinity'", "UTC", std::nullopt,
       "column 6 \"job_timestamp\": \"-infinity\" is not a point in time"},
      {"date", "'infinity'", "UTC", std::nullopt, "is not a point in time"},
      {"text", "'2024-01-02'", "UTC", std::nullopt,
       "column 6 \"job_timestamp\": cannot convert a value of type OID 25 to "
       "a point in time",
       true},
      {"text", "NULL", "UTC", std::nullopt, "type OID 25", true},
      {"time", "'12:00'", "UTC", std::nullopt, "type OID 1083", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.literal + " " + c.timezone);
    Sql("DELETE FROM jobs");
    // USING NULL spares a cast from the previous case's type, which may not exist; the table was
    // emptied just before, so no value is lost.
    Sql("ALTER TABLE jobs ALTER COLUMN job_timestamp TYPE " + c.type + " USING NULL");
    // A database's default zone takes effect for sessions that start later, so the Reconnect below
    // has to come after this and before the read.
    Sql("ALTER DATABASE " + testdb_->name() + " SET timezone = '" + c.timezone + "'");
    Insert("(1, 't', 'c', 'cl', 'l', 'jl', " + c.literal + ", 0, 0)");
    Reconnect();
    auto jobs = NewJobRepository(db_)->GetJobsByStatus(domain::JobStatusPending);
    // With a failed read there are no postings to look at, so the error is checked on the result
    // itself.
    if (c.wholeRead) {
      ASSERT_FALSE(jobs);
      EXPECT_NE(jobs.error().message().find(c.error), std::string::npos) << jobs.error().message();
      continue;
    }
    ASSERT_TRUE(jobs) << jobs.error().message();
    ASSERT_EQ(jobs->size(), 1u);
    // For a posting set aside, the expected time is nullopt: scanJob returns before it sets one.
    EXPECT_EQ((*jobs)[0].JobPostTime, c.want);
    const std::string& error = (*jobs)[0].ReadError;
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// The rows stream in one at a time; a row that doesn't convert part way
// through is set aside, a server's failure fails the whole read, and either
// leaves the session ready for the next statement.
TEST_F(JobRepositoryTest, FailurePartWayThroughTheRowsKeepsTheSession) {
  Insert("(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
  Sql("INSERT INTO jobs (id, title, company, company_link, location, job_link,"
      " status) SELECT g, 'title ' || g, 'c', 'cl', 'l', 'jl', 0"
      " FROM generate_series(2, 5000) g");
  auto repo = NewJobRepository(db_);
  // The backend's process id identifies the session. If the repository had lost its connection and
  // opened another, the number would differ; a failed query gives its error text, which then shows
  // in the comparison.
  auto backend = [&] {
    auto r = db_->Exec("SELECT pg_backend_pid()", {});
    return r ? std::string(PQgetvalue(r->get(), 0, 0)) : r.error().message();
  };
  const std::string session = backend();

  // With 5000 rows there is plenty to stream on either side of posting 4000, and all 5000 must
  // come back, the marked one included.
  Sql("UPDATE jobs SET location = NULL WHERE id = 4000");
  auto jobs = repo->GetJobsByStatus(domain::JobStatusPending);
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 5000u);
  long setAside = 0;
  for (const domain::Job& job : *jobs) {
    if (job.ReadError.empty()) continue;
    ++setAside;
    EXPECT_EQ(job.ID, 4000);
    EXPECT_EQ(job.ReadError, "column 4 \"location\": cannot convert NULL to text");
  }
  EXPECT_EQ(setAside, 1);
  EXPECT_EQ(backend(), session);

  // A server error after rows were sent: the table becomes a view that
  // divides by zero at one row.
  Sql("UPDATE jobs SET location = 'l'");
  Sql("ALTER TABLE jobs RENAME TO jobs_table");
  // The view takes over the name jobs, so the repository's statement runs unchanged. The integer
  // division gives 1 at id 3999, -1 at 4001 and 0 further away, all of which convert to text; at
  // 4000 the divisor is 0 and the server raises its error.
  Sql("CREATE VIEW jobs AS SELECT id, title, company, company_link,"
      " location || (1 / (4000 - id))::text AS location, job_link,"
      " job_timestamp, status FROM jobs_table");
  jobs = repo->GetJobsByStatus(domain::JobStatusPending);
  ASSERT_FALSE(jobs);
  // This time no list comes back, although rows may have been converted before the error.
  EXPECT_EQ(jobs.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(backend(), session);

  // With status 1 posting 4000 no longer matches the filter, so the same view can be read on the
  // same session: 5000 rows less one.
  Sql("UPDATE jobs_table SET status = 1 WHERE id = 4000");
  jobs = repo->GetJobsByStatus(domain::JobStatusPending);
  ASSERT_TRUE(jobs) << jobs.error().message();
  EXPECT_EQ(jobs->size(), 4999u);
}

TEST_F(JobRepositoryTest, StatementErrorsAreTheServersOwn) {
  Sql("DROP TABLE jobs");
  auto repo = NewJobRepository(db_);
  auto jobs = repo->GetJobsByStatus(domain::JobStatusPending);
  ASSERT_FALSE(jobs);
  // The server's message comes through without a prefix of the repository's own, for the read and
  // the update alike.
  EXPECT_EQ(jobs.error().message(), "ERROR: relation \"jobs\" does not exist (SQLSTATE 42P01)");
  auto update = repo->UpdateJobStatus(1, domain::JobStatusAnalyzed);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), "ERROR: relation \"jobs\" does not exist (SQLSTATE 42P01)");
}

TEST_F(JobRepositoryTest, StatementsAreSentWithTheirExactText) {
  auto repo = NewJobRepository(db_);
  // The table may be empty, since what counts is the text that was sent.
  ASSERT_TRUE(repo->GetJobsByStatus(domain::JobStatusPending));
  // The server keeps the last statement of each session.
  auto last = [&]() -> std::string {
    // Asks from a second connection, because a query over db_ would replace the very text it is
    // looking for. The filters leave out this connection's own session, earlier sessions of this
    // helper, and sessions without a client address, such as those over a Unix socket; the
    // repository's session must therefore be a TCP one.
    auto check = infrastructure::NewConnection(testdb_->TcpConfig());
    if (!check) return check.error().message();
    auto r = (*check)->Exec(
        "SELECT query FROM pg_stat_activity WHERE datname = "
        "current_database() AND pid <> pg_backend_pid()"
        " AND client_addr IS NOT NULL"
        " AND query NOT LIKE 'SELECT query FROM pg_stat_activity%'",
        {});
    // Failures come back as text, so the comparison prints them in place of the statement.
    if (!r || PQntuples(r->get()) < 1) return "no session";
    return PQgetvalue(r->get(), 0, 0);
  };
  // The tabs, line breaks and the space after "FROM jobs" are part of the expected text, so
  // reformatting the constant in the repository fails here.
  EXPECT_EQ(last(),
            "\n\t\tSELECT id, title, company, company_link, location, job_link,"
            " job_timestamp\n\t\tFROM jobs \n\t\tWHERE status = $1\n\t");
  ASSERT_TRUE(repo->UpdateJobStatus(1, domain::JobStatusError));
  EXPECT_EQ(last(), "UPDATE jobs SET status = $1 WHERE id = $2");
}

}  // namespace
}  // namespace repo
