// Runs of the built command with shadow models (FITSWEEP_SHADOW_MODELS):
// each assessed posting also goes to other models, whose verdicts are
// logged and stored beside its own and never change what the pipeline is
// told.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/quote.h"
#include "testing/must.h"
#include "tests/e2e/command_test.h"
#include "tests/standin/chat_standin.h"

namespace e2e {
namespace {

using fitsweep_testing::HttpReply;
using fitsweep_testing::HttpRequest;
using fitsweep_testing::Must;
using nlohmann::json;
using Texts = std::vector<std::optional<std::string>>;

// The shadow whose account the chat service refuses.
constexpr char kRefused[] = "test/refused";

class ShadowTest : public CommandTest {
 protected:
  ShadowTest() {
    chat_.Handle([](const HttpRequest& request) {
      if (json::parse(request.body).value("model", "") == kRefused) {
        return HttpReply{402, R"({"error":{"code":402,"message":"Insufficient credits"}})"};
      }
      return standin::Answer(request);
    });
  }

  Env ShadowEnv(const std::string& shadows) {
    Env env = RunEnv(*db_, BrokerURL(), chat_.URL());
    env["FITSWEEP_STORE_VERDICTS"] = "1";
    env["FITSWEEP_SHADOW_MODELS"] = shadows;
    env["FITSWEEP_LOG_USAGE"] = "1";
    env["FITSWEEP_METRICS_FILE"] = (root_ / "fitsweep.prom").string();
    return env;
  }

  long AddJob(const std::string& description) {
    return Must(db_->AddJob("job", description.c_str(), "NULL", 0));
  }

  Texts Column(const std::string& sql) { return Must(db_->admin().Column(sql)); }

  // The line the stored row of `model` on posting `id` stands for.
  std::string ShadowLine(long id, const std::string& model) {
    return *Column(
        "SELECT 'Shadow assessment of job ' || job_id || ' by ' || model ||"
        " CASE WHEN outcome = 'analyzed' THEN ': Recommendation=' || recommendation ||"
        " ', Score=' || confidence_score ELSE ' failed: ' || error END"
        " FROM job_assessments WHERE shadow AND job_id = " +
        std::to_string(id) + " AND model = '" + model + "'")[0];
  }

  std::unique_ptr<TestDatabase> db_ = SharedDatabase();
  ChatServer chat_{standin::Answer};
};

// Each posting's request goes, the same but for the model, to every shadow;
// their verdicts are logged after the posting's own and stored as shadow
// rows. A shadow refused by the chat service is turned off with one warning
// and changes nothing else: both postings are analyzed and announced, and
// the report shows only the posting's own model unless asked for another.
TEST_F(ShadowTest, ShadowsAreAskedStoredAndLoggedBesideThePosting) {
  const long a = AddJob("C++ and PostgreSQL [standin:score=70]");
  const long b = AddJob("Go and Kafka [standin:score=40]");
  CvQueue queue;

  const Lines lines = RunFitsweep(ShadowEnv(std::string("test/shadow,") + kRefused), 0);

  // Its own request first, then one per shadow; the refused one only once.
  const auto requests = chat_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  std::map<std::string, std::vector<std::string>> bodies;  // by model
  for (const auto& r : requests) bodies[json::parse(r.body).value("model", "")].push_back(r.body);
  ASSERT_EQ(bodies["test/model"].size(), 2u);
  ASSERT_EQ(bodies["test/shadow"].size(), 2u);
  ASSERT_EQ(bodies[kRefused].size(), 1u);
  const auto asFor = [](std::string body, const std::string& model) {
    const std::string own = R"("model":"test/model")";
    return body.replace(body.find(own), own.size(), R"("model":")" + model + "\"");
  };
  std::vector<std::string> own = bodies["test/model"], shadow = bodies["test/shadow"];
  std::ranges::sort(own);
  std::ranges::sort(shadow);
  EXPECT_EQ(asFor(own[0], "test/shadow"), shadow[0]);
  EXPECT_EQ(asFor(own[1], "test/shadow"), shadow[1]);
  EXPECT_TRUE(asFor(own[0], kRefused) == bodies[kRefused][0] ||
              asFor(own[1], kRefused) == bodies[kRefused][0]);

  const std::string usage =
      "prompt_tokens=700, completion_tokens=120, total_tokens=820, cost=unknown";
  const std::string refusal = ShadowLine(a, kRefused);
  EXPECT_EQ(
      lines,
      Concat(
          {kNoEnvFiles,
           kStart,
           {"Found 2 jobs to analyze",
            "Analysis result for job " + std::to_string(a) + ": Recommendation=apply, Score=70",
            "Usage for job " + std::to_string(a) + ": " + usage, ShadowLine(a, "test/shadow"),
            "Usage for job " + std::to_string(a) + " by test/shadow: " + usage, refusal,
            "Warning: Shadow model " + std::string(kRefused) +
                " is off for the rest of the run: " + refusal.substr(refusal.find(" failed: ") + 9),
            Published(a), "Successfully analyzed job " + std::to_string(a),
            "Analysis result for job " + std::to_string(b) +
                ": Recommendation=do_not_apply, Score=40",
            "Usage for job " + std::to_string(b) + ": " + usage, ShadowLine(b, "test/shadow"),
            "Usage for job " + std::to_string(b) + " by test/shadow: " + usage, Published(b),
            "Successfully analyzed job " + std::to_string(b),
            "Usage in total: requests=5, prompt_tokens=2800, completion_tokens=480, "
            "total_tokens=3280, cost=unknown",
            "Usage in total by test/refused: requests=1, prompt_tokens=0, "
            "completion_tokens=0, total_tokens=0, cost=unknown",
            "Usage in total by test/shadow: requests=2, prompt_tokens=1400, "
            "completion_tokens=240, total_tokens=1640, cost=unknown",
            "Job analysis completed successfully"}}));
  EXPECT_NE(refusal.find("402"), std::string::npos) << refusal;

  EXPECT_EQ(Must(db_->Statuses()), (std::map<long, long>{{a, 1}, {b, 1}}));
  EXPECT_EQ(queue.Await(2).size(), 2u);
  EXPECT_EQ(Column("SELECT concat_ws('|', job_id, model, shadow, outcome) FROM job_assessments"
                   " ORDER BY job_id, shadow, model"),
            (Texts{std::to_string(a) + "|test/model|f|analyzed",
                   std::to_string(a) + "|test/refused|t|error",
                   std::to_string(a) + "|test/shadow|t|analyzed",
                   std::to_string(b) + "|test/model|f|analyzed",
                   std::to_string(b) + "|test/shadow|t|analyzed"}));
  const std::string metrics = Must(common::ReadFile((root_ / "fitsweep.prom").string()));
  EXPECT_NE(metrics.find("\nfitsweep_tokens{kind=\"prompt\"} 2800\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nfitsweep_tokens{model=\"test/shadow\",kind=\"prompt\"} 1400\n"),
            std::string::npos)
      << metrics;

  const struct {
    std::vector<std::string> flags;
    std::string model;
  } reports[] = {{{}, "test/model"}, {{"--model", "test/shadow"}, "test/shadow"}};
  for (const auto& r : reports) {
    std::vector<std::string> args = {"--report", "--all", "--format", "json"};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    const RunResult run = Run(db_->Env(), args);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const json entries = json::parse(run.out);
    ASSERT_EQ(entries.size(), 2u) << run.out;
    for (const json& entry : entries) EXPECT_EQ(entry["model"], r.model) << run.out;
  }
}

// A budget counts the shadows' tokens: a posting and its one shadow spend
// 1640 tokens, so a budget of 1640 stops the pass after the first.
TEST_F(ShadowTest, ABudgetCountsTheShadowsRequests) {
  for (int i = 0; i < 3; ++i) AddJob("Posting " + std::to_string(i) + " [standin:score=60]");
  Env env = ShadowEnv("test/shadow");
  env["FITSWEEP_MAX_RUN_TOKENS"] = "1640";

  const Lines lines = RunFitsweep(env, 0);

  long analyzed = 0;
  for (const auto& [id, status] : Must(db_->Statuses())) analyzed += status == 1;
  EXPECT_EQ(analyzed, 1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "Budget reached: tokens 1640 of 1640; 2 postings left pending");
}

// With reuse on, a repost takes each model's stored verdict: its own and
// its shadow's, each from the row of that model's identical request.
TEST_F(ShadowTest, ARepostReusesTheShadowsStoredVerdictToo) {
  Env env = ShadowEnv("test/shadow");
  env["FITSWEEP_REUSE_VERDICTS"] = "30d";
  AddJob("Rust and Linux [standin:score=65]");
  RunFitsweep(env, 0);
  ASSERT_EQ(chat_.Requests().size(), 2u);
  const long repost = AddJob("Rust and Linux [standin:score=65]");

  RunFitsweep(env, 0);

  EXPECT_EQ(chat_.Requests().size(), 2u);
  EXPECT_EQ(Column("SELECT r.model || '|' || r.shadow || '|' || (s.model = r.model)"
                   " FROM job_assessments r JOIN job_assessments s ON s.id = r.reused_from"
                   " WHERE r.job_id = " +
                   std::to_string(repost) + " ORDER BY r.shadow"),
            (Texts{"test/model|false|true", "test/shadow|true|true"}));
}

// The setting's value is checked before anything connects.
TEST_F(ShadowTest, InvalidShadowModelsStopBeforeConnecting) {
  const struct {
    const char* value;
    bool store;
    const char* allowed;
  } cases[] = {
      {"test/shadow", false, "needs FITSWEEP_STORE_VERDICTS"},
      {"a,b,c,d", true, "must name at most 3 models"},
      {"a,,b", true, "must be model identifiers (letters, digits and ._:/@+-) separated by commas"},
      {"a, b", true, "must be model identifiers (letters, digits and ._:/@+-) separated by commas"},
      {"a\"b", true, "must be model identifiers (letters, digits and ._:/@+-) separated by commas"},
      {"a,test/model", true, "must not name CV_AI_MODEL"},
      {"a,b,a", true, "must not name a model twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Env env = ShadowEnv(c.value);
    if (!c.store) env.erase("FITSWEEP_STORE_VERDICTS");
    const Lines lines = RunFitsweep(env, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("Invalid FITSWEEP_SHADOW_MODELS ") +
                                common::Quote(c.value) + ": " + c.allowed);
  }
  EXPECT_EQ(chat_.Requests().size(), 0u);
}

}  // namespace
}  // namespace e2e
