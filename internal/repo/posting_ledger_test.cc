#include "internal/repo/posting_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/repo_fixture.h"

namespace repo {
namespace {

using fitsweep_testing::RepoTest;
using Texts = std::vector<std::optional<std::string>>;

class PostingLedgerTest : public RepoTest {
 protected:
  void Insert(const std::string& values) {
    Sql("INSERT INTO jobs (id, title, company, company_link, location,"
        " job_link, job_timestamp, status, provider) VALUES " +
        values);
  }

  std::vector<std::optional<std::string>> Column(const std::string& sql) {
    auto column = testdb_->admin().Column(sql);
    EXPECT_TRUE(column) << column.error().message();
    return column.value_or(Texts{});
  }

  // A second handle on the test's database, as another run holds one.
  std::shared_ptr<infrastructure::DB> OtherHandle() {
    auto other = infrastructure::NewConnection(testdb_->TcpConfig());
    EXPECT_TRUE(other) << other.error().message();
    return other.value_or(nullptr);
  }

  // Ends every session of this database that holds an advisory lock, and
  // returns once their server processes are gone.
  void EndLockHolders() {
    Sql("SELECT pg_terminate_backend(pid, 10000) FROM pg_locks"
        " WHERE locktype = 'advisory' AND pid <> pg_backend_pid()"
        " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  }
};

// What a claim found, or the claim's error as text.
std::string OutcomeOf(const common::Result<std::unique_ptr<Lease>>& lease) {
  if (!lease) return "error: " + lease.error().message();
  switch ((*lease)->Outcome()) {
    case ClaimOutcome::kClaimed:
      return "claimed";
    case ClaimOutcome::kHeldElsewhere:
      return "held elsewhere";
    case ClaimOutcome::kNoLongerPending:
      return "no longer pending";
  }
  return "?";
}

// Claims between two handles, as two runs would hold them: a claim keeps the
// posting from the other run until its lease ends, a posting no longer
// pending is given back, and a claim ends with its session.
TEST_F(PostingLedgerTest, ClaimsKeepAPostingToOneRun) {
  Insert(
      "(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0), (2, 't', 'c', 'cl', 'l', 'jl', NULL, 1, 0),"
      "(3, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
  // id 1 + 2^32 shares the claim key of id 1.
  Insert("(4294967297, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
  LedgerRepository mine(db_);
  LedgerRepository theirs(OtherHandle());

  auto claim = mine.Claim(1);
  ASSERT_EQ(OutcomeOf(claim), "claimed");
  EXPECT_EQ(OutcomeOf(theirs.Claim(1)), "held elsewhere");
  EXPECT_EQ(OutcomeOf(theirs.Claim(4294967297)), "held elsewhere");  // postponed, never shared

  // The holder writes the status, then lets go: the other run now gets the
  // claim but finds the posting done, and holds nothing afterwards.
  ASSERT_TRUE(mine.Record({.jobID = 1, .verdict = domain::JobAnalysisResult{}}, std::move(*claim)));
  EXPECT_EQ(OutcomeOf(theirs.Claim(1)), "no longer pending");
  EXPECT_EQ(OutcomeOf(mine.Claim(1)), "no longer pending");
  EXPECT_EQ(OutcomeOf(mine.Claim(2)), "no longer pending");
  EXPECT_EQ(OutcomeOf(mine.Claim(999)), "no longer pending");

  // A session that ends takes its claims with it; the lease's release after
  // it sends nothing on the new session, so it can't free that session's
  // claims.
  auto held = mine.Claim(4294967297);
  ASSERT_EQ(OutcomeOf(held), "claimed");
  EndLockHolders();
  auto retaken = theirs.Claim(4294967297);
  ASSERT_EQ(OutcomeOf(retaken), "claimed");
  // The next statement reconnects: a new session. It may first fail once,
  // when the server's goodbye hasn't reached the client yet.
  auto relock = mine.Claim(3);
  if (!relock) relock = mine.Claim(3);
  ASSERT_EQ(OutcomeOf(relock), "claimed");
  held->reset();
  EXPECT_EQ(OutcomeOf(mine.Claim(4294967297)), "held elsewhere");
}

// The lock and the check that the posting is still pending run on one
// session. When that session ends between the two and the handle's next
// statement (another worker's) opens a new connection, the check must not
// run there: the lock went with the old session, so nothing is held.
TEST_F(PostingLedgerTest, ASessionLostBetweenLockAndCheckHoldsNothing) {
  Insert("(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
  bool remade = false;
  LedgerRepository mine(db_, {.afterLock = [&] {
                          EndLockHolders();
                          auto other = db_->Exec("SELECT 1", {});
                          if (!other) other = db_->Exec("SELECT 1", {});
                          remade = other.has_value();
                        }});

  auto claim = mine.Claim(1);

  ASSERT_TRUE(remade);
  EXPECT_EQ(OutcomeOf(claim), "error: the database session has ended");
  // Only this database's: tests running beside this one hold claims of their own.
  EXPECT_EQ(Column("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database ="
                   " (SELECT oid FROM pg_database WHERE datname = current_database())"),
            (Texts{"0"}));
  EXPECT_EQ(OutcomeOf(LedgerRepository(OtherHandle()).Claim(1)), "claimed");
}

// After the handle reconnects, a claim's lock, its check and its release all
// run on the new session: the lock is that session's, and the release frees
// it.
TEST_F(PostingLedgerTest, AfterAReconnectAClaimLivesOnTheNewSession) {
  Insert("(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0), (2, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
  const std::string kHere =
      " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  LedgerRepository mine(db_);
  auto first = mine.Claim(1);
  ASSERT_EQ(OutcomeOf(first), "claimed");
  EndLockHolders();
  // The first statement after may fail once, before the goodbye arrives.
  auto second = mine.Claim(2);
  if (!second) second = mine.Claim(2);
  ASSERT_EQ(OutcomeOf(second), "claimed");

  auto pid = db_->Exec("SELECT pg_backend_pid()::text", {});
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(Column("SELECT pid::text FROM pg_locks WHERE locktype = 'advisory'" + kHere),
            (Texts{PQgetvalue(pid->get(), 0, 0)}));
  second->reset();
  first->reset();
  EXPECT_EQ(Column("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'" + kHere),
            (Texts{"0"}));
  EXPECT_EQ(OutcomeOf(LedgerRepository(OtherHandle()).Claim(2)), "claimed");
}

// With several connections, a claim's lock, its check and its release run
// on the connection that took the lock, whichever one the handle's other
// calls take meanwhile, and after another connection was opened anew.
TEST_F(PostingLedgerTest, WithSeveralConnectionsAClaimStaysOnItsOwn) {
  Insert("(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
  infrastructure::Config config = testdb_->TcpConfig();
  config.connections = 2;
  auto db = infrastructure::NewConnection(config);
  ASSERT_TRUE(db) << db.error().message();
  LedgerRepository mine(*db);
  const std::string kHolder =
      "SELECT pid::text FROM pg_locks WHERE locktype = 'advisory' AND database ="
      " (SELECT oid FROM pg_database WHERE datname = current_database())";

  // The first connection is busy, so the claim takes the second.
  std::string busy;
  common::Result<std::unique_ptr<Lease>> claim = common::Fail("not taken");
  ASSERT_TRUE((*db)->InTransaction([&](infrastructure::Tx& tx) -> common::Status {
    auto pid = tx.Exec("SELECT pg_backend_pid()::text", {});
    if (!pid) return common::Fail(pid.error());
    busy = PQgetvalue(pid->get(), 0, 0);
    std::thread([&] { claim = mine.Claim(1); }).join();
    return {};
  }));
  ASSERT_EQ(OutcomeOf(claim), "claimed");
  const Texts holder = Column(kHolder);
  ASSERT_EQ(holder.size(), 1u);
  EXPECT_NE(holder[0], busy);

  // The first connection ends and the handle opens another in its place
  // (the first statement may fail once, before the goodbye arrives); the
  // write and the release still go to the claim's connection, which frees
  // the lock.
  Sql("SELECT pg_terminate_backend(" + busy + ", 10000)");
  if (!(*db)->Exec("SELECT 1", {})) {
    ASSERT_TRUE((*db)->Exec("SELECT 1", {}));
  }
  EXPECT_EQ(Column(kHolder), holder);
  ASSERT_TRUE(mine.Record({.jobID = 1, .verdict = domain::JobAnalysisResult{}}, std::move(*claim)));
  EXPECT_EQ(Column(kHolder), Texts{});
  EXPECT_EQ(Column("SELECT status FROM jobs"), (Texts{"1"}));
}

// The server compares the status, as it does for the pending read: rows
// that share an id, or a status column of another numeric type, are
// pending when the read takes them as pending.
TEST_F(PostingLedgerTest, TheServerTellsWhetherAPostingIsPending) {
  Sql("ALTER TABLE jobs DROP CONSTRAINT jobs_pkey");
  Insert(
      "(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0), (2, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0),"
      "(2, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0), (3, 't', 'c', 'cl', 'l', 'jl', NULL, 1, 0)");
  LedgerRepository ledger(db_);
  EXPECT_EQ(OutcomeOf(ledger.Claim(2)), "claimed");

  Sql("ALTER TABLE jobs ALTER COLUMN status TYPE numeric(5,2)");
  EXPECT_EQ(OutcomeOf(ledger.Claim(1)), "claimed");
  EXPECT_EQ(OutcomeOf(ledger.Claim(2)), "claimed");
  EXPECT_EQ(OutcomeOf(ledger.Claim(3)), "no longer pending");
}

// A claim that reads the description along hands over what the description
// repository reads, its errors included; a read that fails doesn't fail the
// claim, which still gives its lock up.
TEST_F(PostingLedgerTest, AClaimCanReadTheDescriptionAlong) {
  Insert(
      "(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0), (2, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0),"
      "(3, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0), (4, 't', 'c', 'cl', 'l', 'jl', NULL, 1, 0)");
  Sql("INSERT INTO job_descriptions (job_id, description, job_criteria) VALUES"
      " (1, 'Build things.', '{\"Level\": \"Mid\"}'), (3, NULL, NULL), (4, 'd', NULL)");
  const auto text = [](const common::Result<StoredDescription>& d) {
    if (!d) return "error: " + d.error().message();
    std::string out = d->description;
    for (const auto& [k, v] : d->criteria) out += "; " + k + "=" + v;
    return out;
  };
  LedgerRepository ledger(db_, {.readDescriptions = true});
  auto repository = NewJobDescriptionRepository(db_);

  for (std::int64_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    auto claim = ledger.Claim(id);
    ASSERT_EQ(OutcomeOf(claim), "claimed");
    auto read = (*claim)->TakeDescription();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(text(*read), text(repository->GetJobDescriptionByJobID(id)));
    EXPECT_FALSE((*claim)->TakeDescription().has_value());
  }
  EXPECT_FALSE((*ledger.Claim(4))->TakeDescription().has_value());  // no longer pending
  EXPECT_FALSE((*LedgerRepository(db_).Claim(1))->TakeDescription().has_value());

  Sql("DROP TABLE job_descriptions");
  auto claim = ledger.Claim(1);
  ASSERT_EQ(OutcomeOf(claim), "claimed");
  EXPECT_EQ(text(*(*claim)->TakeDescription()),
            "error: error fetching job description: ERROR: relation "
            "\"job_descriptions\" does not exist (SQLSTATE 42P01)");
  claim->reset();
  EXPECT_EQ(OutcomeOf(LedgerRepository(OtherHandle()).Claim(1)), "claimed");
}

// The status alone, or, when the ledger stores assessments, with the row.
TEST_F(PostingLedgerTest, RecordWritesTheStatusAloneOrWithTheAssessment) {
  Insert("(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0), (2, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
  const Assessment analyzed{
      .jobID = 1, .model = "m", .verdict = domain::JobAnalysisResult{.Recommendation = "apply"}};
  const Assessment failed{.jobID = 2, .model = "m", .error = "boom"};

  LedgerRepository plain(db_);
  ASSERT_TRUE(plain.Record(analyzed, nullptr));
  ASSERT_TRUE(plain.Record(failed, nullptr));
  EXPECT_EQ(Column("SELECT status FROM jobs ORDER BY id"), (Texts{"1", "2"}));
  EXPECT_EQ(Column("SELECT count(*) FROM job_assessments"), (Texts{"0"}));

  Sql("UPDATE jobs SET status = 0");
  LedgerRepository storing(db_, {.storeVerdicts = true});
  ASSERT_TRUE(storing.Record(analyzed, nullptr));
  ASSERT_TRUE(storing.Record(failed, nullptr));
  EXPECT_EQ(Column("SELECT status FROM jobs ORDER BY id"), (Texts{"1", "2"}));
  EXPECT_EQ(Column("SELECT job_id || ' ' || outcome FROM job_assessments ORDER BY id"),
            (Texts{"1 analyzed", "2 error"}));
}

// The status write gives the claim up, once it is committed, whether it
// succeeded or not; a claim whose session has ended writes the status on
// the handle's new connection.
TEST_F(PostingLedgerTest, RecordGivesTheClaimUp) {
  Insert(
      "(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0), (2, 'locked', 'c', 'cl', 'l', 'jl', NULL, 0, 0),"
      " (3, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
  Sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
      " $$BEGIN RAISE EXCEPTION 'locked'; END$$;"
      "CREATE TRIGGER refuse BEFORE UPDATE ON jobs FOR EACH ROW"
      " WHEN (OLD.title = 'locked') EXECUTE FUNCTION refuse()");
  const std::string kLocks =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database ="
      " (SELECT oid FROM pg_database WHERE datname = current_database())";
  LedgerRepository mine(db_);
  LedgerRepository theirs(OtherHandle());

  auto first = mine.Claim(1);
  ASSERT_EQ(OutcomeOf(first), "claimed");
  ASSERT_TRUE(mine.Record({.jobID = 1, .verdict = domain::JobAnalysisResult{}}, std::move(*first)));
  EXPECT_EQ(Column(kLocks), (Texts{"0"}));
  EXPECT_EQ(OutcomeOf(theirs.Claim(1)), "no longer pending");

  auto refused = mine.Claim(2);
  ASSERT_EQ(OutcomeOf(refused), "claimed");
  auto written = mine.Record({.jobID = 2, .error = "boom"}, std::move(*refused));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "ERROR: locked (SQLSTATE P0001)");
  EXPECT_EQ(Column(kLocks), (Texts{"0"}));
  EXPECT_EQ(OutcomeOf(theirs.Claim(2)), "claimed");

  auto lost = mine.Claim(3);
  ASSERT_EQ(OutcomeOf(lost), "claimed");
  EndLockHolders();
  // Another statement of the handle opens the new connection; the first may
  // fail once, before the goodbye arrives.
  if (!db_->Exec("SELECT 1", {})) {
    ASSERT_TRUE(db_->Exec("SELECT 1", {}));
  }
  ASSERT_TRUE(mine.Record({.jobID = 3, .verdict = domain::JobAnalysisResult{}}, std::move(*lost)));
  EXPECT_EQ(Column("SELECT status FROM jobs ORDER BY id"), (Texts{"1", "0", "1"}));
}

// A claim whose session ended may have been taken by another run, which
// assessed and wrote the posting meanwhile: the late write then changes
// nothing (no status, no stored row, no queued announcement) and says so, in
// every way the ledger writes.
TEST_F(PostingLedgerTest, ALostClaimWritesNothingOnceAnotherRunWroteThePosting) {
  const auto announcement = [](std::int64_t id) {
    return "{\"jobID\":" + std::to_string(id) + "}";
  };
  struct Case {
    std::string name;
    LedgerOptions options;
  };
  const Case cases[] = {
      {"the status alone", {}},
      {"with stored assessments", {.storeVerdicts = true}},
      {"with queued announcements", {.announcement = announcement}},
      {"with both", {.storeVerdicts = true, .announcement = announcement}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM jobs; DELETE FROM job_assessments; DELETE FROM job_announcements");
    Insert("(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0), (2, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
    LedgerRepository mine(db_, c.options);
    LedgerRepository theirs(OtherHandle(), c.options);
    auto assessed = mine.Claim(1);
    auto failed = mine.Claim(2);
    ASSERT_EQ(OutcomeOf(assessed), "claimed");
    ASSERT_EQ(OutcomeOf(failed), "claimed");
    EndLockHolders();
    for (std::int64_t id : {1, 2}) {
      auto taken = theirs.Claim(id);
      ASSERT_EQ(OutcomeOf(taken), "claimed");
      auto written = theirs.Record(
          {.jobID = id, .model = "theirs", .verdict = domain::JobAnalysisResult{}},
          std::move(*taken));
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_FALSE(written->lostToAnotherRun);
    }

    auto late = mine.Record({.jobID = 1, .model = "mine", .verdict = domain::JobAnalysisResult{}},
                            std::move(*assessed));
    ASSERT_TRUE(late) << late.error().message();
    EXPECT_TRUE(late->lostToAnotherRun);
    EXPECT_FALSE(late->announcement.has_value());
    auto lateFailure = mine.Record({.jobID = 2, .model = "mine", .error = "boom"},
                                   std::move(*failed));
    ASSERT_TRUE(lateFailure) << lateFailure.error().message();
    EXPECT_TRUE(lateFailure->lostToAnotherRun);

    EXPECT_EQ(Column("SELECT status FROM jobs ORDER BY id"), (Texts{"1", "1"}));
    EXPECT_EQ(Column("SELECT count(*) FROM job_assessments WHERE model = 'mine'"), (Texts{"0"}));
    EXPECT_EQ(Column("SELECT count(*) FROM job_announcements"),
              (Texts{c.options.announcement ? "2" : "0"}));
  }
}

// Two pending rows may share an id (the shared table need not have a key),
// and ids that differ by 2^32 share a claim key. A session's advisory locks
// are re-entrant, so the server alone would grant this process the same
// claim twice.
TEST_F(PostingLedgerTest, AProcessNeverHoldsOneClaimTwice) {
  Sql("ALTER TABLE jobs DROP CONSTRAINT IF EXISTS jobs_pkey");
  Insert("(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0), (1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0),"
         " (4294967297, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
  LedgerRepository mine(db_);

  auto first = mine.Claim(1);
  ASSERT_EQ(OutcomeOf(first), "claimed");
  EXPECT_EQ(OutcomeOf(mine.Claim(1)), "held elsewhere");
  EXPECT_EQ(OutcomeOf(mine.Claim(4294967297)), "held elsewhere");
  first->reset();
  auto again = mine.Claim(4294967297);
  EXPECT_EQ(OutcomeOf(again), "claimed");
  // A claim that found the posting done holds nothing, the key included.
  ASSERT_TRUE(mine.Record({.jobID = 4294967297, .verdict = domain::JobAnalysisResult{}},
                          std::move(*again)));
  EXPECT_EQ(OutcomeOf(mine.Claim(4294967297)), "no longer pending");
  EXPECT_EQ(OutcomeOf(mine.Claim(1)), "claimed");
}

// With announcements queued, an assessed posting's row joins its status
// (and its assessment) in one transaction; a failed posting queues none, and
// a refused status write keeps none.
TEST_F(PostingLedgerTest, RecordQueuesTheAnnouncementWithTheStatus) {
  Insert(
      "(1, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0), (2, 't', 'c', 'cl', 'l', 'jl', NULL, 0, 0),"
      " (3, 'locked', 'c', 'cl', 'l', 'jl', NULL, 0, 0)");
  LedgerRepository ledger(db_, {.storeVerdicts = true, .announcement = [](std::int64_t id) {
                                  return "{\"jobID\":" + std::to_string(id) + "}";
                                }});
  auto queued =
      ledger.Record({.jobID = 1, .model = "m", .verdict = domain::JobAnalysisResult{}}, nullptr);
  ASSERT_TRUE(queued) << queued.error().message();
  ASSERT_TRUE(queued->announcement.has_value());
  EXPECT_EQ(queued->announcement->jobID, 1);
  EXPECT_EQ(queued->announcement->body, "{\"jobID\":1}");
  auto failed = ledger.Record({.jobID = 2, .model = "m", .error = "boom"}, nullptr);
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_FALSE(failed->announcement.has_value());

  Sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
      " $$BEGIN RAISE EXCEPTION 'locked'; END$$;"
      "CREATE TRIGGER refuse BEFORE UPDATE ON jobs FOR EACH ROW"
      " WHEN (OLD.title = 'locked') EXECUTE FUNCTION refuse()");
  EXPECT_FALSE(
      ledger.Record({.jobID = 3, .model = "m", .verdict = domain::JobAnalysisResult{}}, nullptr));

  EXPECT_EQ(Column("SELECT status FROM jobs ORDER BY id"), (Texts{"1", "2", "0"}));
  EXPECT_EQ(Column("SELECT job_id || ' ' || message_id || ' ' || body FROM job_announcements"),
            (Texts{"1 " + queued->announcement->messageId + " {\"jobID\":1}"}));
  EXPECT_EQ(Column("SELECT job_id FROM job_assessments ORDER BY id"), (Texts{"1", "2"}));
}

}  // namespace
}  // namespace repo
