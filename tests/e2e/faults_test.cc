// End-to-end runs of the built command through faults of the services it
// talks to: the database server restarting, the broker node stopping, the
// chat service breaking its replies, and the command being terminated. Each
// checks every job's log lines and the status they imply, and that the pass
// goes on with the next job.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/broker.h"
#include "testing/must.h"
#include "testing/postgres.h"
#include "testing/starting_up_server.h"
#include "tests/e2e/command_test.h"
#include "tests/standin/chat_standin.h"

namespace e2e {
namespace {

using fitsweep_testing::Must;
using fitsweep_testing::OwnCluster;
using fitsweep_testing::OwnNode;
using fitsweep_testing::StartingUpServer;
using Statuses = std::map<long, long>;

const std::string kPublishFailed = "Exception (504) Reason: \"channel/connection is not open\"";

// The id in "<prefix><id>..." or -1.
long IdAfter(const std::string& line, const std::string& prefix) {
  if (!line.starts_with(prefix)) return -1;
  return std::stol(line.substr(prefix.size()));
}

// The status each of `ids` must have after a run that logged `lines`, by the
// analyzer's rules: a job logged as assessed is analyzed (1) unless its
// update failed, a job logged as failed is in error (2) unless that update
// failed, and any other job is still pending (0).
Statuses StatusesByLog(const Lines& lines, const std::vector<long>& ids) {
  Statuses want;
  for (long id : ids) want[id] = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (long id = IdAfter(lines[i], "Successfully analyzed job "); id >= 0) {
      const bool updateFailed =
          i > 0 && lines[i - 1].starts_with("Error updating job status to analyzed: ");
      want[id] = updateFailed ? 0 : 1;
    }
    if (long id = IdAfter(lines[i], "Error analyzing job "); id >= 0) {
      const bool updateFailed =
          i + 1 < lines.size() && lines[i + 1].starts_with("Error updating job status to error: ");
      want[id] = updateFailed ? 0 : 2;
    }
  }
  return want;
}

// Compares a log with the expected lines. An expected line "A*B" stands for
// any line that begins with A and holds B somewhere after it: the rest is
// the wording of a library.
void ExpectLog(const Lines& got, const Lines& want) {
  ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::size_t star = want[i].find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(got[i], want[i]) << "line " << i;
      continue;
    }
    const std::string head = want[i].substr(0, star), tail = want[i].substr(star + 1);
    EXPECT_TRUE(got[i].starts_with(head) && got[i].find(tail, head.size()) != std::string::npos)
        << "line " << i << ": " << got[i] << "\n  expected: " << want[i];
  }
}

class FaultTest : public CommandTest {
 protected:
  // Starts the command with `env`, waits until `chat` holds the reply to the
  // request whose job is marked "[standin:hold]", causes `fault` meanwhile,
  // lets the reply go and waits for the command to end.
  RunResult RunWithFault(const Env& env, ChatServer& chat,
                         const std::function<void(Process&)>& fault) {
    auto run = StartFitsweep(env);
    if (chat.AwaitHeld()) {
      fault(*run);
    } else {
      ADD_FAILURE() << "the held request never came";
    }
    chat.Release();
    return run->Wait();
  }
};

// Runs against a PostgreSQL cluster of the test's own, which it may stop and
// start without touching the shared server that other tests use.
class DatabaseFaultTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    auto cluster = OwnCluster::Start({});
    ASSERT_TRUE(cluster) << cluster.error().message();
    cluster_ = std::move(*cluster);
    auto db = TestDatabase::Create(cluster_->server());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    cluster_.reset();
    FaultTest::TearDown();
  }

  Env FullEnv() { return RunEnv(*db_, BrokerURL(), chat_.URL()); }

  std::unique_ptr<OwnCluster> cluster_;
  std::unique_ptr<TestDatabase> db_;
  ChatServer chat_{standin::Answer};
};

// The server goes down while the stand-in holds the reply for the second job
// and comes back two jobs later. Until it is back every connection attempt
// is turned away as by a server that is starting up; the third attempt is
// held until the real server runs again (and then turned away too), so each
// job meets the outage at a known step. A job that can't be claimed is left
// pending for the next run.
TEST_F(DatabaseFaultTest, RestartMidPass) {
  const long before = Must(db_->AddJob("before", "C++ [standin:score=60]"));
  const long held = Must(db_->AddJob("held", "PostgreSQL [standin:score=60] [standin:hold]"));
  const long down = Must(db_->AddJob("down", "Linux [standin:score=60]"));
  const long starting = Must(db_->AddJob("starting", "Docker [standin:score=60]"));
  const long after = Must(db_->AddJob("after", "RabbitMQ [standin:score=60]"));

  const RunResult result = RunWithFault(FullEnv(), chat_, [&](Process&) {
    ASSERT_TRUE(cluster_->Shutdown());
    // Attempts: 1 the held job's status (its claim ended with its session,
    // so the release sends nothing), 2 and 3 the claims of the next two jobs.
    StartingUpServer startingUp(std::stoi(cluster_->server().port), /*held=*/3);
    chat_.Release();
    ASSERT_TRUE(startingUp.AwaitHeld());
    ASSERT_TRUE(cluster_->Startup());
    startingUp.Release();
  });
  EXPECT_EQ(result.exitCode, 0);
  const Lines lines = Messages(result);

  const std::string h = std::to_string(held), d = std::to_string(down),
                    s = std::to_string(starting), refused = "*the database system is starting up";
  ExpectLog(lines, Concat({kNoEnvFiles,
                           kStart,
                           {"Found 5 jobs to analyze"},
                           Assessed(before),
                           {"Analysis result for job " + h + ": Recommendation=apply, Score=60",
                            Published(held), "Error updating job status to analyzed: " + refused,
                            "Successfully analyzed job " + h,
                            "Skipping job " + d + ": could not claim it: " + refused,
                            "Skipping job " + s + ": could not claim it: " + refused},
                           Assessed(after),
                           {"Job analysis completed successfully"}}));
  const Statuses want = {{before, 1}, {held, 0}, {down, 0}, {starting, 0}, {after, 1}};
  EXPECT_EQ(Must(db_->Statuses()), want);
  EXPECT_EQ(StatusesByLog(lines, {before, held, down, starting, after}), want);
}

// A restart while the command waits for the stand-in ends its idle session;
// the next statement runs on a new one and nothing shows in the log.
TEST_F(DatabaseFaultTest, RestartBetweenStatementsGoesUnnoticed) {
  const long held = Must(db_->AddJob("held", "C++ [standin:score=60] [standin:hold]"));
  const long after = Must(db_->AddJob("after", "Linux [standin:score=60]"));

  const RunResult result =
      RunWithFault(FullEnv(), chat_, [&](Process&) { ASSERT_TRUE(cluster_->Restart()); });

  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Messages(result), Concat({kNoEnvFiles,
                                      kStart,
                                      {"Found 2 jobs to analyze"},
                                      Assessed(held),
                                      Assessed(after),
                                      {"Job analysis completed successfully"}}));
  EXPECT_EQ(Must(db_->Statuses()), (Statuses{{held, 1}, {after, 1}}));
}

// The server goes down while the stand-in holds the reply for the second job
// and stays down: every later statement is refused, so the later jobs can't
// be claimed and stay pending, each error on one log line. The next run, with
// the server back, takes them again.
TEST_F(DatabaseFaultTest, DownForTheRestOfThePass) {
  const long before = Must(db_->AddJob("before", "C++ [standin:score=60]"));
  const long held = Must(db_->AddJob("held", "PostgreSQL [standin:score=60] [standin:hold]"));
  const long down = Must(db_->AddJob("down", "Linux [standin:score=60]"));

  const RunResult result =
      RunWithFault(FullEnv(), chat_, [&](Process&) { ASSERT_TRUE(cluster_->Shutdown()); });

  EXPECT_EQ(result.exitCode, 0);
  const std::string h = std::to_string(held), refused = "*Connection refused";
  ExpectLog(Messages(result),
            Concat({kNoEnvFiles,
                    kStart,
                    {"Found 3 jobs to analyze"},
                    Assessed(before),
                    {"Analysis result for job " + h + ": Recommendation=apply, Score=60",
                     Published(held), "Error updating job status to analyzed: " + refused,
                     "Successfully analyzed job " + h,
                     "Skipping job " + std::to_string(down) + ": could not claim it: " + refused,
                     "Job analysis completed successfully"}}));

  ASSERT_TRUE(cluster_->Startup());
  EXPECT_EQ(Must(db_->Statuses()), (Statuses{{before, 1}, {held, 0}, {down, 0}}));
  EXPECT_EQ(RunFitsweep(FullEnv(), 0), Concat({kNoEnvFiles,
                                               kStart,
                                               {"Found 2 jobs to analyze"},
                                               Assessed(held),
                                               Assessed(down),
                                               {"Job analysis completed successfully"}}));
  EXPECT_EQ(Must(db_->Statuses()), (Statuses{{before, 1}, {held, 1}, {down, 1}}));
}

// The node stops while the stand-in holds the reply for the second job:
// that publish and every later one fail with their lines, and every status
// is written all the same.
TEST_F(FaultTest, BrokerStoppedMidPass) {
  auto node = OwnNode::Start();
  ASSERT_TRUE(node) << node.error().message();
  const auto db = SharedDatabase();
  ChatServer chat(standin::Answer);
  const long before = Must(db->AddJob("before", "C++ [standin:score=60]"));
  const long held = Must(db->AddJob("held", "Linux [standin:score=60] [standin:hold]"));
  const long refused = Must(db->AddJob("refused", "Refused [standin:status=403]"));
  const long after = Must(db->AddJob("after", "Docker [standin:score=60]"));

  const RunResult result = RunWithFault(RunEnv(*db, (*node)->url(), chat.URL()), chat,
                                        [&](Process&) { ASSERT_TRUE((*node)->Stop()); });
  EXPECT_EQ(result.exitCode, 0);

  auto unannounced = [](long id) {
    const std::string n = std::to_string(id);
    return Lines{"Analysis result for job " + n + ": Recommendation=apply, Score=60", Published(id),
                 "Error publishing: " + kPublishFailed,
                 "Warning: Failed to publish CV analysis message: error publishing message: " +
                     kPublishFailed,
                 "Successfully analyzed job " + n};
  };
  EXPECT_EQ(Messages(result),
            Concat({kNoEnvFiles,
                    kStart,
                    {"Found 4 jobs to analyze"},
                    Assessed(before),
                    unannounced(held),
                    {"Error analyzing job " + std::to_string(refused) +
                     ": failed to execute completion: request failed with status code 403: "
                     "Refused with status 403"},
                    unannounced(after),
                    {"Job analysis completed successfully"}}));
  EXPECT_EQ(Must(db->Statuses()), (Statuses{{before, 1}, {held, 1}, {refused, 2}, {after, 1}}));
}

// Each broken reply fails its own job with the error of the step that broke,
// and the next job, on a new connection, is assessed.
TEST_F(FaultTest, BrokenChatRepliesFailOnlyTheirJob) {
  const auto db = SharedDatabase();
  ChatServer chat(standin::Answer);
  const struct {
    const char* marker;
    // The job's error after "failed to execute completion: ", as an
    // expected line of ExpectLog.
    std::string error;
  } faults[] = {
      {"[standin:reset]", "failed to send request: *reset"},
      {"[standin:html502]", "failed to decode response: *'<'"},
      {"[standin:cut]", "failed to read response body: *transfer closed"},
  };
  Lines want = Concat({kNoEnvFiles, kStart, {"Found 6 jobs to analyze"}});
  Statuses wantStatuses;
  for (const auto& f : faults) {
    const long id = Must(db->AddJob("broken", (std::string("C++ ") + f.marker).c_str()));
    const long next = Must(db->AddJob("next", "Linux [standin:score=60]"));
    want = Concat({want,
                   {"Error analyzing job " + std::to_string(id) +
                    ": failed to execute completion: " + f.error},
                   Assessed(next)});
    wantStatuses[id] = 2;
    wantStatuses[next] = 1;
  }
  want.push_back("Job analysis completed successfully");

  ExpectLog(RunFitsweep(RunEnv(*db, BrokerURL(), chat.URL()), 0), want);
  EXPECT_EQ(Must(db->Statuses()), wantStatuses);
}

// SIGTERM arrives while the stand-in holds the reply for the fourth job: the
// jobs before it keep the statuses their lines report, the one in flight and
// the one after it stay pending, and the next run assesses both.
TEST_F(FaultTest, TerminatedMidPassLosesNothing) {
  const auto db = SharedDatabase();
  ChatServer chat(standin::Answer);
  const std::vector<long> ids = {
      Must(db->AddJob("first", "C++ [standin:score=60]")),
      Must(db->AddJob("refused", "Refused [standin:status=403]")),
      Must(db->AddJob("third", "Linux [standin:score=60]")),
      Must(db->AddJob("held", "Docker [standin:score=60] [standin:hold]")),
      Must(db->AddJob("last", "RabbitMQ [standin:score=60]")),
  };
  const Env env = RunEnv(*db, BrokerURL(), chat.URL());

  // The command is gone before the held reply is let go.
  const RunResult result = RunWithFault(env, chat, [](Process& run) {
    run.Signal(SIGTERM);
    run.Wait();
  });

  EXPECT_EQ(result.signal, SIGTERM);
  const Lines lines = Messages(result);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Successfully analyzed job " + std::to_string(ids[2]));
  EXPECT_EQ(Must(db->Statuses()), StatusesByLog(lines, ids));
  EXPECT_EQ(Must(db->Statuses()),
            (Statuses{{ids[0], 1}, {ids[1], 2}, {ids[2], 1}, {ids[3], 0}, {ids[4], 0}}));

  EXPECT_EQ(RunFitsweep(env, 0), Concat({kNoEnvFiles,
                                         kStart,
                                         {"Found 2 jobs to analyze"},
                                         Assessed(ids[3]),
                                         Assessed(ids[4]),
                                         {"Job analysis completed successfully"}}));
  EXPECT_EQ(Must(db->Statuses()),
            (Statuses{{ids[0], 1}, {ids[1], 2}, {ids[2], 1}, {ids[3], 1}, {ids[4], 1}}));
}

// Another session holds the row of the first posting locked for longer
// than FITSWEEP_DB_STATEMENT_TIMEOUT: its status write runs out like a failed
// write (the posting stays pending for the next run) and the pass goes on.
TEST_F(FaultTest, ARowLockedElsewhereCostsOnlyItsPosting) {
  const auto db = SharedDatabase();
  ChatServer chat(standin::Answer);
  const long locked = Must(db->AddJob("locked", "C++ [standin:score=60]"));
  const long free = Must(db->AddJob("free", "Linux [standin:score=60]"));
  auto holder =
      fitsweep_testing::Admin::Connect(Must(fitsweep_testing::SharedServer()), db->name());
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE((*holder)->Exec("BEGIN; SELECT * FROM jobs WHERE id = " + std::to_string(locked) +
                              " FOR UPDATE"));
  Env env = RunEnv(*db, BrokerURL(), chat.URL());
  env["FITSWEEP_DB_STATEMENT_TIMEOUT"] = "1s";

  const Lines lines = RunFitsweep(env, 0);

  const std::string l = std::to_string(locked), f = std::to_string(free);
  ExpectLog(Lines(lines.begin() + 5, lines.end()),
            {"Analysis result for job " + l + ": Recommendation=apply, Score=60", Published(locked),
             "Error updating job status to analyzed: ERROR: canceling statement due to * timeout",
             "Successfully analyzed job " + l,
             "Analysis result for job " + f + ": Recommendation=apply, Score=60", Published(free),
             "Successfully analyzed job " + f, "Job analysis completed successfully"});
  ASSERT_TRUE((*holder)->Exec("ROLLBACK"));
  EXPECT_EQ(Must(db->Statuses()), (Statuses{{locked, 0}, {free, 1}}));
}

// Standard error is a pipe that nobody reads any more, as under
// `fitsweep 2>&1 | head -6` once head has its lines: every log line is lost,
// yet the pass runs to its end and writes each status.
TEST_F(FaultTest, LogLinesNobodyReadsLoseOnlyThemselves) {
  const auto db = SharedDatabase();
  ChatServer chat(standin::Answer);
  const std::vector<long> ids = {
      Must(db->AddJob("first", "C++ [standin:score=60]")),
      Must(db->AddJob("second", "Refused [standin:status=403]")),
  };
  const RunResult result =
      Process(FITSWEEP_BINARY, workdir_.string(), RunEnv(*db, BrokerURL(), chat.URL()), {},
              /*stderrUnread=*/true)
          .Wait();

  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Must(db->Statuses()), (Statuses{{ids[0], 1}, {ids[1], 2}}));
}

}  // namespace
}  // namespace e2e
