// Postings assessed side by side, and runs that overlap: the built command
// against the throwaway servers and a chat stand-in that answers slowly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/must.h"
#include "testing/ports.h"
#include "tests/e2e/command_test.h"
#include "tests/standin/chat_standin.h"

namespace e2e {
namespace {

using fitsweep_testing::Must;
using Statuses = std::map<long, long>;

// The id in "<prefix><id>..." or -1.
long IdAfter(const std::string& line, const std::string& prefix) {
  if (!line.starts_with(prefix)) return -1;
  return std::stol(line.substr(prefix.size()));
}

// The posting a line of the pass is about, or -1.
long JobOf(const std::string& line) {
  for (const char* prefix : {"Analysis result for job ", "Successfully analyzed job ",
                             "Error analyzing job ", "Skipping job ",
                             "Publishing to exchange=scraper_exchange, routingKey=cv.analyze, "
                             "data={\"jobID\":"}) {
    if (long id = IdAfter(line, prefix); id >= 0) return id;
  }
  return -1;
}

// Splits the lines between "Found N jobs to analyze" and the final line into
// the blocks of each posting, failing the test when a posting's lines are
// not together or a line belongs to no posting. Error lines of a status
// write name no posting: they belong to the block they stand in.
std::map<long, Lines> Blocks(const Lines& lines) {
  std::map<long, Lines> blocks;
  long current = -1;
  for (const std::string& line : lines) {
    if (line.starts_with("Found ") || line == "Job analysis completed successfully" ||
        line.starts_with("No .") || line.starts_with("Successfully connected to")) {
      current = -1;
      continue;
    }
    const long id = JobOf(line);
    if (id < 0) {
      EXPECT_TRUE(line.starts_with("Error updating job status to ") && current >= 0) << line;
    } else if (id != current) {
      EXPECT_FALSE(blocks.contains(id)) << "the lines of job " << id << " are split: " << line;
      current = id;
    }
    blocks[current].push_back(line);
  }
  return blocks;
}

class ConcurrencyTest : public CommandTest {
 protected:
  Env FullEnv() { return RunEnv(*db_, BrokerURL(), chat_.URL()); }

  long AddJob(const std::string& title, const char* description) {
    return Must(db_->AddJob(title, description));
  }

  std::unique_ptr<TestDatabase> db_ = SharedDatabase();
  ChatServer chat_{standin::Answer};
};

// Eight at a time over 40 postings, some of which fail: the same statuses,
// messages and lines per posting as one at a time, each posting's lines in
// one block, and never more than eight requests at the chat service; the
// workers share three database connections.
TEST_F(ConcurrencyTest, EightAtATimeEndAsOneAtATime) {
  CvQueue queue;
  chat_.SetReplyDelay(std::chrono::milliseconds(200));
  std::vector<long> ids;
  Statuses want;
  for (int i = 0; i < 40; ++i) {
    std::string description = "Posting " + std::to_string(i) + " C++ [standin:score=70]";
    long wantStatus = 1;
    if (i == 3) description += " [standin:status=400]", wantStatus = 2;
    if (i == 17) description += " [standin:prose]", wantStatus = 2;
    const long id = AddJob("job " + std::to_string(i), description.c_str());
    if (i == 29) {
      // A description row whose text is NULL can't be read.
      Must(db_->admin().Exec("UPDATE job_descriptions SET description = NULL WHERE job_id = " +
                             std::to_string(id)));
      wantStatus = 2;
    }
    ids.push_back(id);
    want[id] = wantStatus;
  }

  Env env = FullEnv();
  env["FITSWEEP_CONCURRENCY"] = "8";
  env["FITSWEEP_DB_CONNECTIONS"] = "3";  // the workers share a pool of connections
  const Lines lines = RunFitsweep(env, 0);

  EXPECT_EQ(Must(db_->Statuses()), want);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4], "Found 40 jobs to analyze");
  EXPECT_EQ(lines.back(), "Job analysis completed successfully");
  const std::map<long, Lines> blocks = Blocks(lines);
  ASSERT_EQ(blocks.size(), 40u);
  for (long id : ids) {
    const std::string n = std::to_string(id);
    const Lines& block = blocks.at(id);
    if (want[id] == 1) {
      EXPECT_EQ(block, (Lines{"Analysis result for job " + n + ": Recommendation=apply, Score=70",
                              Published(id), "Successfully analyzed job " + n}));
    } else {
      ASSERT_EQ(block.size(), 1u) << n;
      EXPECT_TRUE(block[0].starts_with("Error analyzing job " + n + ": ")) << block[0];
    }
  }
  EXPECT_EQ(blocks.at(ids[3])[0],
            "Error analyzing job " + std::to_string(ids[3]) +
                ": failed to execute completion: request failed with status code 400: Refused with "
                "status 400");

  std::set<std::string> bodies;
  for (const auto& m : queue.Drain()) bodies.insert(m.body);
  std::set<std::string> wantBodies;
  for (long id : ids) {
    if (want[id] == 1) wantBodies.insert("{\"jobID\":" + std::to_string(id) + "}");
  }
  EXPECT_EQ(bodies, wantBodies);

  EXPECT_EQ(chat_.Requests().size(), 39u);  // the NULL description never reaches the service
  EXPECT_LE(chat_.MaxInFlight(), 8);
  EXPECT_GE(chat_.MaxInFlight(), 6);
  // Connections are kept for the next exchange, one per worker at most.
  EXPECT_LE(chat_.ClientPorts().size(), 8u);
}

// Three runs started together share 300 postings through their claims: one
// request, one message and one status per posting, and every posting a run
// didn't assess is one it logged as skipped.
TEST_F(ConcurrencyTest, OverlappingRunsAssessEachPostingOnce) {
  CvQueue queue;
  chat_.SetReplyDelay(std::chrono::milliseconds(50));
  std::set<long> ids;
  for (int i = 0; i < 300; ++i) {
    const std::string description = "Posting " + std::to_string(i) + " [standin:score=80]";
    ids.insert(AddJob("job", description.c_str()));
  }

  Env env = FullEnv();
  env["FITSWEEP_CONCURRENCY"] = "2";
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(StartFitsweep(env));

  std::multiset<long> analyzed;
  for (auto& run : runs) {
    const fitsweep_testing::RunResult result = run->Wait();
    EXPECT_EQ(result.exitCode, 0);
    const Lines lines = Messages(result);
    long found = -1, assessed = 0, skipped = 0;
    for (const std::string& line : lines) {
      if (line.starts_with("Found ")) found = std::stol(line.substr(6));
      if (long id = IdAfter(line, "Successfully analyzed job "); id >= 0) {
        analyzed.insert(id);
        ++assessed;
      }
      if (line.starts_with("Skipping job ")) {
        EXPECT_TRUE(line.ends_with(": another run is analyzing it") ||
                    line.ends_with(": no longer pending"))
            << line;
        ++skipped;
      }
    }
    EXPECT_EQ(assessed + skipped, found);
  }
  EXPECT_EQ(analyzed, std::multiset<long>(ids.begin(), ids.end()));

  std::multiset<std::string> asked;
  for (const auto& r : chat_.Requests()) {
    const auto at = r.body.find("Posting ");
    asked.insert(r.body.substr(at, r.body.find(' ', at + 8) - at));
  }
  EXPECT_EQ(asked.size(), 300u);
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), 300u);
  for (const auto& [id, status] : Must(db_->Statuses())) EXPECT_EQ(status, 1) << id;

  // The messages were sent before each run ended; the broker may still be
  // routing the last of them.
  std::multiset<std::string> bodies;
  for (int wait = 0; wait < 100 && bodies.size() < 300; ++wait) {
    for (const auto& m : queue.Drain()) bodies.insert(m.body);
    if (bodies.size() < 300) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(bodies.size(), 300u);
  EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()).size(), 300u);
}

// The shared table need not have a key: one id may stand on two pending
// rows. Claimed on one database session, its lock would be granted twice;
// the posting is still assessed, written and announced once.
TEST_F(ConcurrencyTest, APostingOnTwoRowsIsAssessedOnce) {
  CvQueue queue;
  chat_.SetReplyDelay(std::chrono::milliseconds(200));
  Must(db_->admin().Exec("ALTER TABLE jobs DROP CONSTRAINT jobs_pkey"));
  const long id = AddJob("twice", "C++ [standin:score=75]");
  const std::string n = std::to_string(id);
  Must(db_->admin().Exec("INSERT INTO jobs SELECT * FROM jobs WHERE id = " + n));
  for (const char* concurrency : {"2", "8"}) {
    SCOPED_TRACE(concurrency);
    Must(db_->admin().Exec("UPDATE jobs SET status = 0"));
    const std::size_t asked = chat_.Requests().size();
    Env env = FullEnv();
    env["FITSWEEP_CONCURRENCY"] = concurrency;
    const Lines lines = RunFitsweep(env, 0);

    EXPECT_EQ(chat_.Requests().size(), asked + 1);
    long analyzed = 0, skipped = 0;
    for (const std::string& line : lines) {
      analyzed += line == "Successfully analyzed job " + n;
      skipped += line == "Skipping job " + n + ": another run is analyzing it" ||
                 line == "Skipping job " + n + ": no longer pending";
    }
    EXPECT_EQ(analyzed, 1);
    EXPECT_EQ(skipped, 1);
    EXPECT_EQ(queue.Await(1).size(), 1u);
  }
}

// A run whose claim's database session ends while it waits for its reply
// (a failover, an idle-session killer) may find that another run took the
// posting meanwhile and wrote it: the late run then writes, stores and
// announces nothing, so the pipeline hears of the posting once, with one
// message id.
TEST_F(ConcurrencyTest, ARunThatLostItsClaimLeavesThePostingToTheRunThatTookIt) {
  for (const char* reliable : {"0", "1"}) {
    SCOPED_TRACE(std::string("FITSWEEP_RELIABLE_ANNOUNCE=") + reliable);
    CvQueue queue;
    const long id = AddJob("lost", "C++ [standin:score=65]");
    const std::string n = std::to_string(id);
    // Only the first run's request waits.
    std::atomic<bool> first = true;
    ChatServer chat([&first](const fitsweep_testing::HttpRequest& request) {
      fitsweep_testing::HttpReply reply = standin::Answer(request);
      reply.hold = first.exchange(false);
      return reply;
    });
    Env env = RunEnv(*db_, BrokerURL(), chat.URL());
    env["FITSWEEP_RELIABLE_ANNOUNCE"] = reliable;

    auto late = StartFitsweep(env);
    ASSERT_TRUE(chat.AwaitHeld());
    Must(db_->admin().Exec(
        "SELECT pg_terminate_backend(pid, 10000) FROM pg_locks WHERE locktype = 'advisory'"
        " AND granted AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"));
    const Lines taker = RunFitsweep(env, 0);
    chat.Release();
    const fitsweep_testing::RunResult result = late->Wait();
    EXPECT_EQ(result.exitCode, 0);
    const Lines lines = Messages(result);

    EXPECT_NE(std::find(taker.begin(), taker.end(), "Successfully analyzed job " + n), taker.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Skipping job " + n + ": another run assessed it while this run's claim was lost"),
              lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "Successfully analyzed job " + n), lines.end());
    EXPECT_EQ(Must(db_->Statuses()).at(id), 1);
    std::set<std::string> ids;
    std::size_t messages = 0;
    for (const auto& m : queue.Await(1)) {
      if (m.body != "{\"jobID\":" + n + "}") continue;
      ++messages;
      ids.insert(m.messageId);
    }
    EXPECT_EQ(messages, 1u);
    EXPECT_EQ(ids.size(), 1u);
  }
}

// A posting waiting for its chat reply holds no worker: with one database
// connection (two workers), all eight postings allowed in flight still wait
// for their replies at once, and no ninth starts.
TEST_F(ConcurrencyTest, PostingsWaitingForRepliesHoldNoWorker) {
  CvQueue queue;
  for (int i = 0; i < 12; ++i) AddJob("job " + std::to_string(i), "C++ [standin:hold]");
  Env env = FullEnv();
  env["FITSWEEP_CONCURRENCY"] = "8";
  env["FITSWEEP_DB_CONNECTIONS"] = "1";
  auto run = StartFitsweep(env);
  for (int i = 0; i < 3000 && chat_.InFlight() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(chat_.InFlight(), 8);
  chat_.Release();
  EXPECT_EQ(run->Wait().exitCode, 0);
  EXPECT_EQ(chat_.MaxInFlight(), 8);
  EXPECT_EQ(chat_.Requests().size(), 12u);
  EXPECT_EQ(queue.Await(12).size(), 12u);
}

// A posting that another session marks as analyzed after the pending read
// is skipped once claimed: no request, no message and no status write.
TEST_F(ConcurrencyTest, PostingDoneElsewhereAfterTheReadIsSkipped) {
  CvQueue queue;
  const long held = AddJob("held", "C++ [standin:score=60] [standin:hold]");
  const long done = AddJob("done", "Linux [standin:score=60]");
  const long after = AddJob("after", "Docker [standin:score=60]");

  auto run = StartFitsweep(FullEnv());
  ASSERT_TRUE(chat_.AwaitHeld());
  Must(db_->admin().Exec("UPDATE jobs SET status = 1 WHERE id = " + std::to_string(done)));
  chat_.Release();
  const fitsweep_testing::RunResult result = run->Wait();
  EXPECT_EQ(result.exitCode, 0);

  const std::string h = std::to_string(held), a = std::to_string(after);
  EXPECT_EQ(Messages(result),
            Concat({kNoEnvFiles,
                    {"Successfully connected to db",
                     "Successfully connected to RabbitMQ and set up infrastructure",
                     "Found 3 jobs to analyze",
                     "Analysis result for job " + h + ": Recommendation=apply, Score=60",
                     Published(held), "Successfully analyzed job " + h,
                     "Skipping job " + std::to_string(done) + ": no longer pending",
                     "Analysis result for job " + a + ": Recommendation=apply, Score=60",
                     Published(after), "Successfully analyzed job " + a,
                     "Job analysis completed successfully"}}));
  EXPECT_EQ(chat_.Requests().size(), 2u);
  EXPECT_EQ(queue.Drain().size(), 2u);
}

// A concurrency that is not a whole number from 1 to 256 stops the command
// before it connects to anything; empty means the default.
TEST_F(ConcurrencyTest, InvalidConcurrencyStopsBeforeConnecting) {
  Env env = FullEnv();
  env["DB_PORT"] = std::to_string(Must(fitsweep_testing::UnusedPort()));
  for (const char* value : {"0", "-1", "257", "abc", "4x", " 8", "1.5"}) {
    SCOPED_TRACE(value);
    env["FITSWEEP_CONCURRENCY"] = value;
    EXPECT_EQ(RunFitsweep(env, 1), Concat({kNoEnvFiles,
                                           {std::string("Invalid FITSWEEP_CONCURRENCY \"") + value +
                                            "\": must be a whole number from 1 to 256"}}));
  }
  for (const char* value : {"", "1", "256"}) {
    SCOPED_TRACE(value);
    env["FITSWEEP_CONCURRENCY"] = value;
    EXPECT_EQ(RunFitsweep(env, 1), Concat({kNoEnvFiles, {"Error connecting to db"}}));
  }
  EXPECT_TRUE(chat_.Requests().empty());
}

}  // namespace
}  // namespace e2e
