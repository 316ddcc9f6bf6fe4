// End-to-end runs of the built command against a throwaway PostgreSQL
// server, a throwaway RabbitMQ node and the local chat-completions stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/consumer.h"
#include "testing/must.h"
#include "testing/ports.h"
#include "tests/e2e/command_test.h"
#include "tests/standin/chat_standin.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using fitsweep_testing::Consumer;
using fitsweep_testing::Must;
using fitsweep_testing::Received;

// A loopback port where nothing listens.
int ClosedPort() { return Must(fitsweep_testing::UnusedPort()); }

class FitsweepTest : public CommandTest {
 protected:
  // The environment of a normal run: this test's database, broker and stand-in.
  Env FullEnv() { return RunEnv(*db_, BrokerURL(), chat_.URL()); }

  long AddJob(const std::string& title, const char* description,
              const std::string& criteria = "NULL", long status = 0) {
    return Must(db_->AddJob(title, description, criteria, status));
  }

  std::map<long, long> Statuses() { return Must(db_->Statuses()); }

  std::unique_ptr<TestDatabase> db_ = SharedDatabase();
  ChatServer chat_{standin::Answer};
};

TEST_F(FitsweepTest, AssessesEveryPendingJobInOrder) {
  CvQueue queue;
  const long analyzedBefore = AddJob("old", "Old posting", "NULL", 1);
  const long a = AddJob("first", "C++ and PostgreSQL [standin:score=90]",
                        R"('{"seniority":"Senior","employment_type":"Full-time"}')");
  const long failedBefore = AddJob("failed", "Failed earlier", "NULL", 2);
  const long b = AddJob("second", "Go and Kafka [standin:score=20]");
  const long other = AddJob("other", "Unknown status", "NULL", 7);
  const long c = AddJob("third", "RabbitMQ on Linux [standin:score=60]", "'{}'");

  const Lines lines = RunFitsweep(FullEnv(), 0);

  auto job = [](long id, const char* rec, int score) {
    return Lines{"Analysis result for job " + std::to_string(id) + ": Recommendation=" + rec +
                     ", Score=" + std::to_string(score),
                 Published(id), "Successfully analyzed job " + std::to_string(id)};
  };
  EXPECT_EQ(lines, Concat({kNoEnvFiles,
                           {"Successfully connected to db",
                            "Successfully connected to RabbitMQ and set up infrastructure",
                            "Found 3 jobs to analyze"},
                           job(a, "apply", 90),
                           job(b, "do_not_apply", 20),
                           job(c, "apply", 60),
                           {"Job analysis completed successfully"}}));
  EXPECT_EQ(Statuses(),
            (std::map<long, long>{
                {analyzedBefore, 1}, {a, 1}, {failedBefore, 2}, {b, 1}, {other, 7}, {c, 1}}));

  const auto messages = queue.Drain();
  ASSERT_EQ(messages.size(), 3u);
  const long ids[] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].body, "{\"jobID\":" + std::to_string(ids[i]) + "}");
    EXPECT_EQ(messages[i].exchange, "scraper_exchange");
    EXPECT_EQ(messages[i].routingKey, "cv.analyze");
    EXPECT_EQ(messages[i].flags, 0x9040u);
    EXPECT_EQ(messages[i].contentType, "application/json");
    EXPECT_EQ(messages[i].deliveryMode, 2);
    EXPECT_NEAR(static_cast<double>(messages[i].timestamp), static_cast<double>(time(nullptr)), 60);
  }

  const auto requests = chat_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/api/v1/chat/completions");
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-test-key");
  }
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "test/model");
  const std::string prompt = body["messages"][1]["content"];
  EXPECT_NE(prompt.find(std::string("CV:\n\t") + kCV +
                        "\n\t\n\tJob Description:\n\t"
                        "C++ and PostgreSQL [standin:score=90]\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("map[employment_type:Full-time seniority:Senior]"), std::string::npos);
  // Without FITSWEEP_STORE_VERDICTS nothing is stored.
  EXPECT_EQ(Must(db_->admin().Column("SELECT count(*) FROM job_assessments")),
            (std::vector<std::optional<std::string>>{"0"}));
}

TEST_F(FitsweepTest, MixedOutcomesEachEndInTheirStatus) {
  CvQueue queue;
  const long badCriteria = AddJob("criteria", "Any", R"('{"level":1}')");
  const long refused = AddJob("refused", "Flagged input [standin:status=403]");
  const long fenced = AddJob("fenced", "Fenced reply [standin:fence]");
  const long high = AddJob("high", "Too confident [standin:score=150]");
  const long bare = AddJob("bare", nullptr);

  const Lines lines = RunFitsweep(FullEnv(), 0);

  const std::string b = std::to_string(badCriteria), r = std::to_string(refused),
                    f = std::to_string(fenced), h = std::to_string(high), n = std::to_string(bare);
  EXPECT_EQ(
      lines,
      Concat({kNoEnvFiles,
              {"Successfully connected to db",
               "Successfully connected to RabbitMQ and set up infrastructure",
               "Found 5 jobs to analyze",
               "Error analyzing job " + b +
                   ": error unmarshaling job criteria: key level: cannot decode number into string",
               "Error analyzing job " + r +
                   ": failed to execute completion: request failed with status code 403: "
                   "Refused with status 403",
               "Error analyzing job " + f +
                   ": failed to parse JSON response: invalid character '`' at offset 0",
               "Analysis result for job " + h + ": Recommendation=apply, Score=150",
               Published(high), "Successfully analyzed job " + h,
               "Analysis result for job " + n + ": Recommendation=do_not_apply, Score=0",
               Published(bare), "Successfully analyzed job " + n,
               "Job analysis completed successfully"}}));
  EXPECT_EQ(Statuses(), (std::map<long, long>{
                            {badCriteria, 2}, {refused, 2}, {fenced, 2}, {high, 1}, {bare, 1}}));
  EXPECT_EQ(queue.Drain().size(), 2u);
  // The posting without a description row was assessed with an empty one.
  const auto last = nlohmann::json::parse(chat_.Requests().back().body);
  const std::string prompt = last["messages"][1]["content"];
  EXPECT_NE(prompt.find("Job Description:\n\t\n\t\n\tJob Criteria (key-value):\n\tmap[]\n"),
            std::string::npos);
}

TEST_F(FitsweepTest, NoPendingJobs) {
  AddJob("done", "Done", "NULL", 1);
  const Lines head = Concat({kNoEnvFiles,
                             {"Successfully connected to db",
                              "Successfully connected to RabbitMQ and set up infrastructure",
                              "Found 0 jobs to analyze"}});

  EXPECT_EQ(RunFitsweep(FullEnv(), 0), Concat({head, {"Job analysis completed successfully"}}));

  fs::remove(workdir_ / "cv.txt");
  const Lines lines = RunFitsweep(FullEnv(), 1);
  ASSERT_EQ(lines.size(), head.size() + 1);
  EXPECT_EQ(Lines(lines.begin(), lines.end() - 1), head);
  EXPECT_EQ(lines.back().rfind("Error analyzing jobs: ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("cv.txt"), std::string::npos) << lines.back();
  EXPECT_TRUE(chat_.Requests().empty());
}

TEST_F(FitsweepTest, UnreachableDatabaseEndsTheRunAtOnce) {
  AddJob("pending", "Never read");
  Env env = FullEnv();
  env["DB_PORT"] = std::to_string(ClosedPort());
  EXPECT_EQ(RunFitsweep(env, 1), Concat({kNoEnvFiles, {"Error connecting to db"}}));
  EXPECT_EQ(Statuses().begin()->second, 0);
}

TEST_F(FitsweepTest, UnreachableBrokerOnlyWarns) {
  const long id = AddJob("pending", "C++ [standin:score=70]");
  Env env = FullEnv();
  const std::string port = std::to_string(ClosedPort());
  env["RABBITMQ_URL"] = "amqp://guest:s3cret-pw@127.0.0.1:" + port + "/";

  const Lines lines = RunFitsweep(env, 0);

  ASSERT_EQ(lines.size(), 13u) << testing::PrintToString(lines);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(lines[2 + n].rfind(
                  "Failed to connect to RabbitMQ (attempt " + std::to_string(n) + "/5): ", 0),
              0u)
        << lines[2 + n];
  }
  EXPECT_EQ(lines[8].rfind("Warning: Failed to create RabbitMQ client: error connecting to "
                           "RabbitMQ after 5 attempts: ",
                           0),
            0u)
      << lines[8];
  EXPECT_EQ(
      Lines(lines.begin() + 9, lines.end()),
      (Lines{"Found 1 jobs to analyze",
             "Analysis result for job " + std::to_string(id) + ": Recommendation=apply, Score=70",
             "Successfully analyzed job " + std::to_string(id),
             "Job analysis completed successfully"}));
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("s3cret-pw"), std::string::npos) << line;
  EXPECT_EQ(Statuses()[id], 1);
}

// A row that can't be converted is set aside (status 2) by its id and the
// others are assessed; a job_timestamp column of a type that can't be read
// at all still fails the whole read.
TEST_F(FitsweepTest, UnconvertibleRowIsSetAsideAndTheOthersAreAssessed) {
  const long good = AddJob("good", "Fine");
  const long untitled = AddJob("untitled", "Fine");
  const long endless = AddJob("endless", "Fine");
  ASSERT_TRUE(
      db_->admin().Exec("UPDATE jobs SET title = NULL WHERE id = " + std::to_string(untitled)));
  ASSERT_TRUE(db_->admin().Exec("UPDATE jobs SET job_timestamp = 'infinity' WHERE id = " +
                                std::to_string(endless)));

  Lines lines = RunFitsweep(FullEnv(), 0);

  const std::string g = std::to_string(good), u = std::to_string(untitled),
                    e = std::to_string(endless);
  const std::string verdict = "Analysis result for job " + g + ": Recommendation=";
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines[5].rfind(verdict, 0), 0u) << lines[5];
  lines[5] = verdict;
  EXPECT_EQ(lines,
            Concat({kNoEnvFiles,
                    {"Successfully connected to db",
                     "Successfully connected to RabbitMQ and set up infrastructure",
                     "Found 3 jobs to analyze", verdict, Published(good),
                     "Successfully analyzed job " + g,
                     "Error reading job " + u + ": column 1 \"title\": cannot convert NULL to text",
                     "Error reading job " + e +
                         ": column 6 \"job_timestamp\": \"infinity\" is not a point in time",
                     "Job analysis completed successfully"}}));
  EXPECT_EQ(Statuses(), (std::map<long, long>{{good, 1}, {untitled, 2}, {endless, 2}}));
  EXPECT_EQ(chat_.Requests().size(), 1u);

  ASSERT_TRUE(db_->admin().Exec("UPDATE jobs SET status = 0"));
  ASSERT_TRUE(db_->admin().Exec(
      "ALTER TABLE jobs ALTER COLUMN job_timestamp TYPE text USING job_timestamp::text"));
  const Lines whole = RunFitsweep(FullEnv(), 1);
  ASSERT_EQ(whole.size(), 5u) << testing::PrintToString(whole);
  EXPECT_EQ(whole[4].rfind("Error analyzing jobs: column 6 \"job_timestamp\": cannot convert", 0),
            0u)
      << whole[4];
  EXPECT_EQ(chat_.Requests().size(), 1u);
}

TEST_F(FitsweepTest, SettingsFromTheEnvFileYieldToTheProcessEnvironment) {
  const long id = AddJob("pending", "C++ [standin:score=55]");
  std::string file;
  for (const auto& [k, v] : FullEnv()) file += k + "=\"" + v + "\"\n";
  file += "CV_AI_MODEL=file/model\nOPENROUTER_API_KEY=file-key\n";
  WriteFile(root_ / ".env", file);

  // Only the model is in the process environment, and it is empty.
  const Lines lines = RunFitsweep({{"CV_AI_MODEL", ""}}, 0);

  EXPECT_EQ(lines.front(), "No .local.env file found, trying .env");
  EXPECT_EQ(lines[1], "Successfully connected to db");
  EXPECT_EQ(lines.back(), "Job analysis completed successfully");
  EXPECT_EQ(Statuses()[id], 1);
  const auto requests = chat_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer file-key");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["model"], "");
}

}  // namespace
}  // namespace e2e
