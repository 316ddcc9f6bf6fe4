// Runs of the built command with reliable announcements
// (FITSWEEP_RELIABLE_ANNOUNCE): each assessed posting's announcement is
// queued in job_announcements with its status, published after the commit
// with confirms and marked once confirmed; what a run could not announce,
// the next one does, under the same message id.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "testing/broker.h"
#include "testing/env.h"
#include "testing/must.h"
#include "testing/ports.h"
#include "testing/relay.h"
#include "tests/e2e/command_test.h"
#include "tests/standin/chat_standin.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using fitsweep_testing::Consumer;
using fitsweep_testing::Must;
using fitsweep_testing::OwnNode;
using fitsweep_testing::Received;
using fitsweep_testing::Relay;
using fitsweep_testing::ScratchVhost;
using Statuses = std::map<long, long>;

constexpr std::uint32_t kBasicAck = 0x003C0050;  // basic.ack

std::string Failed(long id, const std::string& why) {
  return "Warning: Failed to announce job " + std::to_string(id) + ", it stays queued: " + why;
}

Lines Leftovers(const std::vector<long>& ids) {
  Lines lines = {"Announcing " + std::to_string(ids.size()) +
                 " postings left unannounced by earlier runs"};
  for (long id : ids) lines.push_back(Published(id));
  return lines;
}

// A durable queue bound for "cv.analyze" on the broker at `url`; it keeps
// what arrives while no consumer is connected, and across a node restart.
class Queue {
 public:
  // A failure to reach the broker fails the test (and drains nothing).
  explicit Queue(std::string url) : url_(std::move(url)) {
    if (auto c = Must(Consumer::Connect(url_)))
      Must(c->BindQueue("scraper_exchange", "cv.analyze", kName));
  }
  std::vector<Received> Drain() {
    auto c = Must(Consumer::Connect(url_));
    return c ? Must(c->Drain(kName)) : std::vector<Received>{};
  }

 private:
  static constexpr char kName[] = "fitsweep.announced";
  std::string url_;
};

class AnnounceTest : public CommandTest {
 protected:
  Env ReliableEnv(const std::string& brokerURL, int concurrency = 1) {
    Env env = RunEnv(*db_, brokerURL, chat_.URL());
    env["FITSWEEP_RELIABLE_ANNOUNCE"] = "1";
    env["FITSWEEP_CONCURRENCY"] = std::to_string(concurrency);
    return env;
  }

  std::vector<long> AddJobs(int n, const char* description = "C++ [standin:score=60]") {
    std::vector<long> ids;
    for (int i = 0; i < n; ++i) ids.push_back(Must(db_->AddJob("job", description)));
    return ids;
  }

  // job id -> message id of every queued row, and the ids of the rows that
  // wait for a confirm.
  std::map<long, std::string> MessageIds() {
    std::map<long, std::string> ids;
    for (const auto& row :
         Must(db_->admin().Column("SELECT job_id || ' ' || message_id FROM job_announcements"))) {
      const std::size_t blank = row->find(' ');
      ids[std::stol(row->substr(0, blank))] = row->substr(blank + 1);
    }
    return ids;
  }
  std::set<long> Waiting() {
    const std::vector<long> ids = WaitingInOrder();
    return std::set<long>(ids.begin(), ids.end());
  }
  // The same in the order a run announces them: oldest first.
  std::vector<long> WaitingInOrder() {
    std::vector<long> ids;
    for (const auto& row :
         Must(db_->admin().Column("SELECT job_id FROM job_announcements WHERE announced_at IS NULL"
                                  " ORDER BY created_at, id"))) {
      ids.push_back(std::stol(*row));
    }
    return ids;
  }

  // Every message names its posting in the body and carries that posting's
  // message id; returns how many messages each posting got.
  std::map<long, int> Check(const std::vector<Received>& messages) {
    const std::map<long, std::string> ids = MessageIds();
    std::map<long, int> got;
    for (const Received& m : messages) {
      const long job = std::stol(m.body.substr(m.body.find(':') + 1));
      EXPECT_EQ(m.body, "{\"jobID\":" + std::to_string(job) + "}");
      EXPECT_EQ(m.messageId, ids.count(job) ? ids.at(job) : "none") << m.body;
      ++got[job];
    }
    return got;
  }

  static std::map<long, int> Once(const std::vector<long>& ids) {
    std::map<long, int> once;
    for (long id : ids) once[id] = 1;
    return once;
  }

  static Statuses All(const std::vector<long>& ids, long status) {
    Statuses want;
    for (long id : ids) want[id] = status;
    return want;
  }

  std::unique_ptr<TestDatabase> db_ = SharedDatabase();
  ChatServer chat_{standin::Answer};
};

// The lines of each posting are today's, the publish after the commit; a
// failed posting queues nothing.
TEST_F(AnnounceTest, EachAssessedPostingIsAnnouncedOnceConfirmed) {
  for (int concurrency : {1, 8}) {
    SCOPED_TRACE(concurrency);
    CvQueue queue;
    const std::vector<long> ids = AddJobs(concurrency == 1 ? 3 : 12);
    const long refused = Must(db_->AddJob("refused", "Refused [standin:status=403]"));
    Env env = ReliableEnv(BrokerURL(), concurrency);
    const std::string metrics = (root_ / "metrics.prom").string();
    env["FITSWEEP_METRICS_FILE"] = metrics;

    const Lines lines = RunFitsweep(env, 0);
    if (concurrency == 1) {
      EXPECT_EQ(lines,
                Concat({kNoEnvFiles,
                        kStart,
                        {"Found 4 jobs to analyze"},
                        Assessed(ids[0]),
                        Assessed(ids[1]),
                        Assessed(ids[2]),
                        {"Error analyzing job " + std::to_string(refused) +
                             ": failed to execute completion: request failed with status code "
                             "403: Refused with status 403",
                         "Job analysis completed successfully"}}));
    }
    EXPECT_EQ(Check(queue.Drain()), Once(ids));
    EXPECT_TRUE(Waiting().empty());
    EXPECT_FALSE(MessageIds().contains(refused));
    const std::string text = Must(common::ReadFile(metrics));
    EXPECT_NE(text.find("\nfitsweep_announced " + std::to_string(ids.size()) + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nfitsweep_announcements_waiting 0\n"), std::string::npos);
    EXPECT_NE(text.find("\nfitsweep_broker_blocked 0\n"), std::string::npos);
  }
}

// A memory alarm on a node of the test's own holds across a pass: every
// posting is written as analyzed with its row waiting, and the next run,
// the alarm lifted, announces them all. A run without the setting warns of
// the block too.
TEST_F(AnnounceTest, AResourceAlarmLeavesTheRowsForTheNextRun) {
  auto node = Must(OwnNode::Start());
  ASSERT_NE(node, nullptr);
  Queue queue(node->url());
  struct Lift {
    OwnNode& node;
    ~Lift() { (void)node.Ctl("set_vm_memory_high_watermark 0.4"); }
  } lift{*node};
  const std::string blocked = "Warning: the broker blocked publishing: low on memory";

  std::vector<long> all;
  for (int concurrency : {1, 8}) {
    SCOPED_TRACE(concurrency);
    const std::vector<long> ids = AddJobs(concurrency == 1 ? 2 : 10);
    all.insert(all.end(), ids.begin(), ids.end());
    Must(node->Ctl("set_vm_memory_high_watermark 0.0000001"));
    const Lines lines = RunFitsweep(ReliableEnv(node->url(), concurrency), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), blocked), 1);
    for (long id : ids) {
      const std::string why = "the broker blocked publishing: low on memory";
      EXPECT_TRUE(std::find(lines.begin(), lines.end(), Failed(id, why)) != lines.end() ||
                  std::find(lines.begin(), lines.end(),
                            Failed(id, "no confirm from the broker in time")) != lines.end())
          << id << testing::PrintToString(lines);
    }
    if (concurrency == 1) {
      EXPECT_EQ(
          Lines(lines.begin() + 5, lines.end()),
          (Lines{"Analysis result for job " + std::to_string(ids[0]) +
                     ": Recommendation=apply, Score=60",
                 Published(ids[0]), blocked,
                 Failed(ids[0], "the broker blocked publishing: low on memory"),
                 "Successfully analyzed job " + std::to_string(ids[0]),
                 "Analysis result for job " + std::to_string(ids[1]) +
                     ": Recommendation=apply, Score=60",
                 Published(ids[1]), Failed(ids[1], "the broker blocked publishing: low on memory"),
                 "Successfully analyzed job " + std::to_string(ids[1]),
                 "Job analysis completed successfully"}));
    }
    EXPECT_EQ(Must(db_->Statuses()), All(all, 1));
    EXPECT_EQ(Waiting(), std::set<long>(ids.begin(), ids.end()));
    const std::vector<long> queued = WaitingInOrder();

    Must(node->Ctl("set_vm_memory_high_watermark 0.4"));
    const Lines next = RunFitsweep(ReliableEnv(node->url(), concurrency), 0);
    EXPECT_EQ(next, Concat({kNoEnvFiles,
                            kStart,
                            Leftovers(queued),
                            {"Found 0 jobs to analyze", "Job analysis completed successfully"}}));
    EXPECT_TRUE(Waiting().empty());
  }
  // Each posting's message arrived; a repeat carries the same id.
  std::map<long, int> got = Check(queue.Drain());
  for (long id : all) EXPECT_GE(got[id], 1) << id;

  // Without the setting: today's lines, and the warning of the block. The
  // broker blocks on the first publish; the second reply comes late enough
  // for its notice to arrive before the run ends.
  const std::vector<long> plain = AddJobs(2);
  chat_.SetReplyDelay(300ms);
  Must(node->Ctl("set_vm_memory_high_watermark 0.0000001"));
  Env env = RunEnv(*db_, node->url(), chat_.URL());
  const Lines lines = RunFitsweep(env, 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), blocked), 1);
  Lines rest = lines;
  rest.erase(std::remove(rest.begin(), rest.end(), blocked), rest.end());
  EXPECT_EQ(rest, Concat({kNoEnvFiles,
                          kStart,
                          {"Found 2 jobs to analyze"},
                          Assessed(plain[0]),
                          Assessed(plain[1]),
                          {"Job analysis completed successfully"}}));
}

// The node restarts while the reply for the second posting is held: its
// publish connects again, and it and the later ones are announced in the
// same run.
TEST_F(AnnounceTest, ABrokerRestartedMidPassIsConnectedAgain) {
  auto node = Must(OwnNode::Start());
  ASSERT_NE(node, nullptr);
  Queue queue(node->url());
  const long before = AddJobs(1)[0];
  const long held = Must(db_->AddJob("held", "Linux [standin:score=60] [standin:hold]"));
  const long after = AddJobs(1)[0];

  auto run = StartFitsweep(ReliableEnv(node->url()));
  ASSERT_TRUE(chat_.AwaitHeld());
  Must(node->Ctl("stop_app"));
  Must(node->Ctl("start_app"));
  chat_.Release();
  const RunResult result = run->Wait();
  EXPECT_EQ(result.exitCode, 0);

  const std::string h = std::to_string(held);
  EXPECT_EQ(Messages(result),
            Concat({kNoEnvFiles,
                    kStart,
                    {"Found 3 jobs to analyze"},
                    Assessed(before),
                    {"Analysis result for job " + h + ": Recommendation=apply, Score=60",
                     Published(held), "The connection to RabbitMQ is gone; connecting again",
                     "Successfully connected to RabbitMQ and set up infrastructure",
                     "Successfully analyzed job " + h},
                    Assessed(after),
                    {"Job analysis completed successfully"}}));
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(Check(queue.Drain()), Once({before, held, after}));
}

// No broker for a whole pass: the postings are written as analyzed and
// their rows wait; the next run, with the broker back, announces them.
TEST_F(AnnounceTest, ABrokerDownForAWholePassLeavesTheRowsForTheNextRun) {
  const std::vector<long> ids = AddJobs(2);
  const std::string down =
      "amqp://guest:guest@127.0.0.1:" + std::to_string(Must(fitsweep_testing::UnusedPort())) + "/";
  const Lines lines = RunFitsweep(ReliableEnv(down), 0);
  EXPECT_EQ(
      Lines(lines.end() - 5, lines.end()),
      (Lines{
          "Analysis result for job " + std::to_string(ids[0]) + ": Recommendation=apply, Score=60",
          "Successfully analyzed job " + std::to_string(ids[0]),
          "Analysis result for job " + std::to_string(ids[1]) + ": Recommendation=apply, Score=60",
          "Successfully analyzed job " + std::to_string(ids[1]),
          "Job analysis completed successfully"}));
  EXPECT_EQ(Must(db_->Statuses()), All(ids, 1));
  EXPECT_EQ(Waiting(), std::set<long>(ids.begin(), ids.end()));
  // The check shows the backlog on the broker line.
  const std::string checked = Run(ReliableEnv(BrokerURL()), {"--check"}).out;
  EXPECT_NE(checked.find("; 2 announcements waiting\n"), std::string::npos) << checked;

  CvQueue queue;
  EXPECT_EQ(RunFitsweep(ReliableEnv(BrokerURL()), 0),
            Concat({kNoEnvFiles,
                    kStart,
                    Leftovers(ids),
                    {"Found 0 jobs to analyze", "Job analysis completed successfully"}}));
  EXPECT_EQ(Check(queue.Drain()), Once(ids));
  EXPECT_TRUE(Waiting().empty());
}

// SIGKILL while the broker's ack is held back on the way: the posting was
// committed with its row, so the next run announces it again under the same
// message id and assesses nothing again.
TEST_F(AnnounceTest, AKillWhileAConfirmIsHeldIsAnnouncedAgainWithTheSameId) {
  CvQueue queue;
  const long id = AddJobs(1)[0];
  Relay relay(std::stoi(Must(fitsweep_testing::RequiredEnv("FITSWEEP_TEST_AMQP_PORT"))));
  relay.HoldFromServer(kBasicAck);
  auto run = StartFitsweep(
      ReliableEnv("amqp://guest:guest@127.0.0.1:" + std::to_string(relay.port()) + "/"));
  for (int i = 0; i < 300 && relay.held() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(relay.held(), 1);
  run->Signal(SIGKILL);
  EXPECT_EQ(run->Wait().signal, SIGKILL);
  EXPECT_EQ(Must(db_->Statuses()), All({id}, 1));
  EXPECT_EQ(Waiting(), std::set<long>{id});

  EXPECT_EQ(RunFitsweep(ReliableEnv(BrokerURL()), 0),
            Concat({kNoEnvFiles,
                    kStart,
                    Leftovers({id}),
                    {"Found 0 jobs to analyze", "Job analysis completed successfully"}}));
  EXPECT_EQ(Check(queue.Drain()), (std::map<long, int>{{id, 2}}));
  EXPECT_EQ(chat_.Requests().size(), 1u);
  EXPECT_TRUE(Waiting().empty());
}

// A status write that fails takes the row with it: nothing is published and
// the posting stays pending. With no queue bound for the key, the broker
// returns the message and the row waits.
TEST_F(AnnounceTest, NothingIsAnnouncedWithoutItsStatusNorKeptWithoutAQueue) {
  const long locked = Must(db_->AddJob("locked", "C++ [standin:score=60]"));
  const long free = AddJobs(1)[0];
  Must(
      db_->admin().Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
                        " $$BEGIN RAISE EXCEPTION 'posting % is locked', OLD.id; END$$;"
                        "CREATE TRIGGER refuse BEFORE UPDATE ON jobs FOR EACH ROW"
                        " WHEN (OLD.title = 'locked') EXECUTE FUNCTION refuse()"));
  auto vhost = Must(ScratchVhost::Create("unbound"));
  const std::string unbound = BrokerURL() + vhost->name();

  const std::string l = std::to_string(locked), f = std::to_string(free);
  EXPECT_EQ(
      RunFitsweep(ReliableEnv(unbound), 0),
      Concat({kNoEnvFiles,
              kStart,
              {"Found 2 jobs to analyze",
               "Analysis result for job " + l + ": Recommendation=apply, Score=60",
               "Error updating job status to analyzed: ERROR: posting " + l +
                   " is locked (SQLSTATE P0001)",
               "Analysis result for job " + f + ": Recommendation=apply, Score=60", Published(free),
               Failed(free,
                      "the broker returned the message: Exception (312) Reason: "
                      "\"NO_ROUTE\""),
               "Successfully analyzed job " + f, "Job analysis completed successfully"}}));
  EXPECT_EQ(Must(db_->Statuses()), (Statuses{{locked, 0}, {free, 1}}));
  EXPECT_EQ(Waiting(), std::set<long>{free});
  EXPECT_FALSE(MessageIds().contains(locked));
}

// A table of that name without a needed column stops the start, naming it.
TEST_F(AnnounceTest, ATableWithoutAColumnStopsTheStart) {
  const long id = AddJobs(1)[0];
  Must(db_->admin().Exec("ALTER TABLE job_announcements DROP COLUMN message_id"));
  EXPECT_EQ(RunFitsweep(ReliableEnv(BrokerURL()), 1),
            Concat({kNoEnvFiles,
                    {"Successfully connected to db",
                     "Error preparing the announcements table: table job_announcements has no "
                     "column message_id"}}));
  EXPECT_EQ(Must(db_->Statuses()), All({id}, 0));
}

}  // namespace
}  // namespace e2e
