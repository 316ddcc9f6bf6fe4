// Runs of the built command that spare requests and money: stored verdicts
// reused for identical requests (FITSWEEP_REUSE_VERDICTS), a budget per run
// (FITSWEEP_MAX_RUN_TOKENS, FITSWEEP_MAX_RUN_COST), and cached prompt tokens.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/file.h"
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

// Hashes the bytes in one call and returns 64 lower-case hex digits. The length comes from
// `size()`, so a zero byte does not end the input. The reuse test runs it over the body the chat
// server received, which ties `request_sha256` to the exact bytes sent.
std::string SHA256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first: 0x4F gives "4" and then "f". `b` is unsigned, so the shift stays within 0
    // to 15 and indexes inside `kHex`.
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

// The stand-in's answer with `cost` and `cachedTokens` added to its usage
// when they are given.
HttpReply WithUsage(const HttpRequest& request, std::optional<double> cost,
                    std::optional<long> cachedTokens) {
  HttpReply reply = standin::Answer(request);
  json body = json::parse(reply.body);
  // Without this return, `body["usage"]` below would create the member in a reply that has none.
  if (!body.contains("usage")) return reply;
  if (cost) body["usage"]["cost"] = *cost;
  if (cachedTokens) body["usage"]["prompt_tokens_details"] = {{"cached_tokens", *cachedTokens}};
  reply.body = body.dump();
  return reply;
}

// The stand-in's answer without its `usage` member, as services that
// report no usage give it.
HttpReply WithoutUsage(const HttpRequest& request) {
  HttpReply reply = standin::Answer(request);
  json body = json::parse(reply.body);
  body.erase("usage");
  reply.body = body.dump();
  return reply;
}

// The value of the sample `series` in a metrics text.
std::optional<std::string> Sample(const std::string& text, const std::string& series) {
  // The newline before and the space after make the whole name match, so a longer name with the
  // same start is not taken. A sample on the very first line of the text would not be found.
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  // The 2 skips the newline and the space around the name, so the value starts here and runs to
  // the line's end, or to the end of the text if no newline follows.
  const auto from = at + series.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// Holds one database and one chat server per test. Tests that need a clean set of rows assign a
// new `db_` midway, while `chat_` stays and its request count runs on.
class ReuseTest : public CommandTest {
 protected:
  // Reads `db_` at the time of the call, so an environment made before `db_` is replaced must be
  // built again. Storing is switched on as well because the command refuses reuse without it.
  Env ReuseEnv() {
    Env env = RunEnv(*db_, BrokerURL(), chat_.URL());
    env["FITSWEEP_STORE_VERDICTS"] = "1";
    env["FITSWEEP_REUSE_VERDICTS"] = "30d";
    env["FITSWEEP_METRICS_FILE"] = (root_ / "fitsweep.prom").string();
    return env;
  }

  // `criteria` is SQL text, not a plain value: pass NULL or a literal with its own single quotes.
  long AddJob(const std::string& description, const std::string& criteria = "NULL") {
    return Must(db_->AddJob("job", description.c_str(), criteria, 0));
  }

  // Callers that write `*Column(...)[0]` need a query that yields at least one row with a value
  // that is not null.
  Texts Column(const std::string& sql) { return Must(db_->admin().Column(sql)); }

  // Runs of one test share this path, so read it straight after the run whose numbers are wanted.
  std::string Metrics() { return Must(common::ReadFile((root_ / "fitsweep.prom").string())); }

  // Counts from the start of the test, across runs and databases. Compare with an earlier count
  // when more than one run has taken place.
  std::size_t Requests() { return chat_.Requests().size(); }

  std::unique_ptr<TestDatabase> db_ = SharedDatabase();
  ChatServer chat_{standin::Answer};
};

// A repost (the same description and criteria under a new id) takes the
// stored verdict: no request, the usual lines after one naming the source,
// the message, and a row that points at the source's.
TEST_F(ReuseTest, ARepostReusesTheStoredVerdictWithoutARequest) {
  const std::string criteria = R"('{"seniority":"Senior"}')";
  const long first = AddJob("C++ and PostgreSQL [standin:score=70]", criteria);
  RunFitsweep(ReuseEnv(), 0);
  ASSERT_EQ(Requests(), 1u);
  const long repost = AddJob("C++ and PostgreSQL [standin:score=70]", criteria);
  // Opened between the two runs, so the single message expected below is the repost's and not the
  // first job's.
  CvQueue queue;

  const Lines lines = RunFitsweep(ReuseEnv(), 0);

  EXPECT_EQ(Requests(), 1u);
  // Builds the time as the log prints it: UTC, whole seconds, with a literal T and Z.
  const std::string when = *Column(
      "SELECT to_char(assessed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"
      " FROM job_assessments WHERE job_id = " +
      std::to_string(first))[0];
  // The whole output is compared, so an extra line fails too. One job is found because the first
  // is no longer pending.
  EXPECT_EQ(
      lines,
      Concat({kNoEnvFiles,
              kStart,
              {"Found 1 jobs to analyze", "Reusing the assessment of job " + std::to_string(first) +
                                              " from " + when + " (identical request)"},
              Assessed(repost, 70),
              {"Job analysis completed successfully"}}));
  const auto messages = queue.Drain();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].body, "{\"jobID\":" + std::to_string(repost) + "}");
  // The source row has its 700 prompt tokens and no cost, as the reply named none. The repost has
  // no tokens, a cost of 0, and the same hash. `reused_from` holds the id of the source's
  // assessment row, not its job id.
  EXPECT_EQ(Column("SELECT concat_ws('|', job_id, outcome, confidence_score, summary IS NOT NULL,"
                   " coalesce(prompt_tokens::text, '-'), coalesce(cost::text, '-'), "
                   "coalesce(reused_from::text, '-'),"
                   " request_sha256) FROM job_assessments ORDER BY id"),
            (Texts{std::to_string(first) + "|analyzed|70|t|700|-|-|" +
                       SHA256Hex(chat_.Requests()[0].body),
                   std::to_string(repost) + "|analyzed|70|t|-|0|" +
                       *Column("SELECT min(id) FROM job_assessments")[0] + "|" +
                       SHA256Hex(chat_.Requests()[0].body)}));
  EXPECT_EQ(Must(db_->Statuses()), (std::map<long, long>{{first, 1}, {repost, 1}}));
  EXPECT_EQ(Sample(Metrics(), "fitsweep_reused_assessments"), "1");
}

// Only a byte-identical request within the window reuses; a failed
// assessment never does.
TEST_F(ReuseTest, OnlyAnIdenticalRecentVerdictIsReused) {
  const struct {
    const char* name;
    // Applied after the first run and before the second, so it can alter the environment, the CV
    // file or the rows already stored.
    std::function<void(Env&)> change;
    const char* description;  // the repost's
    bool reused;
    const char* criteria = "NULL";  // the repost's, as SQL
  } cases[] = {
      {"identical", [](Env&) {}, "Linux [standin:score=60]", true},
      {"another CV", [this](Env&) { WriteFile(workdir_ / "cv.txt", "Frontend: React.\n"); },
       "Linux [standin:score=60]", false},
      {"another model", [](Env& env) { env["CV_AI_MODEL"] = "test/other"; },
       "Linux [standin:score=60]", false},
      {"other criteria", [](Env&) {}, "Linux [standin:score=60]", false, R"('{"remote":"yes"}')"},
      {"another description", [](Env&) {}, "Linux and Docker [standin:score=60]", false},
      {"a response format", [](Env& env) { env["FITSWEEP_RESPONSE_FORMAT"] = "json_object"; },
       "Linux [standin:score=60]", false},
      {"older than the window",
       [this](Env&) {
         // One day past the 30d window. The source's row is the only one in the table at this
         // point.
         Must(db_->admin().Exec(
             "UPDATE job_assessments SET assessed_at = now() - interval '31 days'"));
       },
       "Linux [standin:score=60]", false},
      {"a failed assessment", [](Env&) {}, "Linux [standin:status=403]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database keeps rows of earlier cases from being reused or counted here.
    db_ = SharedDatabase();
    // Puts back the CV that the "another CV" case overwrites, so the cases start alike.
    WriteFile(workdir_ / "cv.txt", kCV);
    // In the failing case the first posting must carry the failing text too. Otherwise the two
    // descriptions would differ, and that alone would prevent reuse.
    const bool failing = std::string(c.description).find("status=403") != std::string::npos;
    AddJob(failing ? c.description : "Linux [standin:score=60]");
    RunFitsweep(ReuseEnv(), 0);
    Env env = ReuseEnv();
    c.change(env);
    AddJob(c.description, c.criteria);
    const std::size_t before = Requests();

    const Lines lines = RunFitsweep(env, 0);

    // One request, not two, also shows that the first posting is not asked about again, even when
    // its assessment failed.
    EXPECT_EQ(Requests() - before, c.reused ? 0u : 1u);
    EXPECT_EQ(
        std::ranges::count_if(
            lines, [](const std::string& l) { return l.starts_with("Reusing the assessment"); }),
        c.reused ? 1 : 0);
    // `count` of a column skips nulls, so this counts the reused rows.
    EXPECT_EQ(Column("SELECT count(reused_from) FROM job_assessments"),
              (Texts{c.reused ? "1" : "0"}));
  }
}

// Identical requests in flight at once cost one request: the others wait
// for its row and reuse it. When that first one fails, the next sends its
// own.
TEST_F(ReuseTest, IdenticalRequestsInOneRunCostOne) {
  std::vector<long> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(AddJob("Kafka and C++ [standin:score=55]"));
  Env env = ReuseEnv();
  env["FITSWEEP_CONCURRENCY"] = "8";

  const Lines lines = RunFitsweep(env, 0);

  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(
      std::ranges::count_if(
          lines, [](const std::string& l) { return l.starts_with("Reusing the assessment"); }),
      7);
  // All seven must point at the first row itself, not at another reused row.
  EXPECT_EQ(Column("SELECT count(*) FILTER (WHERE reused_from = (SELECT min(id) FROM"
                   " job_assessments)) || '/' || count(*) FROM job_assessments"),
            (Texts{"7/8"}));
  EXPECT_EQ(Sample(Metrics(), "fitsweep_reused_assessments"), "7");

  // The second half starts on an empty table, so `env` is built again below for the new database.
  db_ = SharedDatabase();
  std::atomic<int> asked{0};
  chat_.Handle([&](const HttpRequest& request) {
    // `asked++` yields the old value, so exactly one request sees 0 and fails, even if two arrive
    // together.
    if (asked++ == 0) return HttpReply{500, R"({"error":{"code":500,"message":"Overloaded"}})"};
    return standin::Answer(request);
  });
  const long a = AddJob("Rust [standin:score=65]");
  const long b = AddJob("Rust [standin:score=65]");
  env = ReuseEnv();
  env["FITSWEEP_CONCURRENCY"] = "2";

  RunFitsweep(env, 0);

  EXPECT_EQ(asked, 2);
  // "analyzed" with no number after it means the second row got its own answer and reused nothing.
  EXPECT_EQ(Column("SELECT outcome || coalesce(reused_from::text, '') FROM job_assessments"
                   " ORDER BY id"),
            (Texts{"error", "analyzed"}));
  const auto statuses = Must(db_->Statuses());
  // Either posting may be the one that goes first, so the sum is checked: 1 for analyzed plus 2
  // for the error.
  EXPECT_EQ(statuses.at(a) + statuses.at(b), 3);  // one error, one analyzed
}

// A budget stops the pass once reached: what is in flight finishes and is
// written, the rest stay pending, and the run ends as usual.
TEST_F(ReuseTest, ABudgetStopsThePassWithTheRestPending) {
  const struct {
    const char* name;
    const char* setting;
    const char* limit;
    std::optional<double> cost;
    int concurrency;
    // The limit divided by the spend of one posting, rounded up: 1640 / 820 = 2 and 0.015 / 0.01 =
    // 2. It is 1 where the spend is unknown, since the pass stops after the first reply it cannot
    // measure.
    long least;  // postings analyzed before the budget is reached
    // Takes the number analyzed because a concurrent run may overshoot: three postings give
    // "tokens 2460 of 1640" or "cost 0.030000". The cost text works for one digit, which is enough
    // as at most five are analyzed.
    std::function<std::string(long analyzed)> spent;
    bool usage = true;  // false: the replies carry no `usage` member
  } cases[] = {
      {"tokens, one at a time", "FITSWEEP_MAX_RUN_TOKENS", "1640", std::nullopt, 1, 2,
       [](long n) { return "tokens " + std::to_string(820 * n) + " of 1640"; }},
      {"tokens, four at a time", "FITSWEEP_MAX_RUN_TOKENS", "1640", std::nullopt, 4, 2,
       [](long n) { return "tokens " + std::to_string(820 * n) + " of 1640"; }},
      {"cost, one at a time", "FITSWEEP_MAX_RUN_COST", "0.015", 0.01, 1, 2,
       [](long n) { return "cost 0.0" + std::to_string(n) + "0000 of 0.015000"; }},
      {"cost, four at a time", "FITSWEEP_MAX_RUN_COST", "0.015", 0.01, 4, 2,
       [](long n) { return "cost 0.0" + std::to_string(n) + "0000 of 0.015000"; }},
      {"cost, none reported", "FITSWEEP_MAX_RUN_COST", "0.5", std::nullopt, 1, 1,
       [](long) {
         return std::string("cost unknown of 0.500000 (the chat service reports no cost)");
       }},
      {"tokens, no usage reported", "FITSWEEP_MAX_RUN_TOKENS", "1", std::nullopt, 1, 1,
       [](long) { return std::string("tokens unknown of 1 (the chat service reports no usage)"); },
       /*usage=*/false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_ = SharedDatabase();
    chat_.Handle([&c](const HttpRequest& r) {
      return c.usage ? WithUsage(r, c.cost, std::nullopt) : WithoutUsage(r);
    });
    // The number makes the eight requests differ, and this environment leaves the reuse settings
    // out, so the postings are paid for one by one.
    for (int i = 0; i < 8; ++i) AddJob("Posting " + std::to_string(i) + " [standin:score=60]");
    Env env = RunEnv(*db_, BrokerURL(), chat_.URL());
    env[c.setting] = c.limit;
    env["FITSWEEP_CONCURRENCY"] = std::to_string(c.concurrency);
    env["FITSWEEP_METRICS_FILE"] = (root_ / "fitsweep.prom").string();

    const Lines lines = RunFitsweep(env, 0);

    long analyzed = 0, pending = 0;
    // Status 1 counts as analyzed and any other status as pending.
    for (const auto& [id, status] : Must(db_->Statuses())) (status == 1 ? analyzed : pending)++;
    EXPECT_GE(analyzed, c.least);
    // When the posting that reaches the limit finishes, up to `concurrency - 1` others may be in
    // flight. With four at a time that allows 2 to 5, and with one at a time exactly 2.
    EXPECT_LE(analyzed, c.least + c.concurrency - 1);
    EXPECT_EQ(analyzed + pending, 8);
    // Guards the index `size() - 2` below.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Budget reached: " + c.spent(analyzed) + "; " +
                                           std::to_string(pending) + " postings left pending");
    EXPECT_EQ(lines.back(), "Job analysis completed successfully");
    EXPECT_EQ(Sample(Metrics(), "fitsweep_budget_reached"), "1");
  }
}

// Cached prompt tokens show in the usage line, the stored row and the
// metrics.
TEST_F(ReuseTest, CachedTokensShowInTheLineTheRowAndTheMetrics) {
  chat_.Handle([](const HttpRequest& r) { return WithUsage(r, 0.002, 512); });
  const long id = AddJob("Go [standin:score=30]");
  Env env = ReuseEnv();
  env["FITSWEEP_LOG_USAGE"] = "1";

  const Lines lines = RunFitsweep(env, 0);

  // The cached tokens are part of the 700 prompt tokens, so the total stays 700 + 120 = 820.
  EXPECT_NE(std::ranges::find(lines, "Usage for job " + std::to_string(id) +
                                         ": prompt_tokens=700, completion_tokens=120, "
                                         "total_tokens=820, cost=0.002000, cached_tokens=512"),
            lines.end());
  EXPECT_EQ(Column("SELECT cached_tokens FROM job_assessments"), (Texts{"512"}));
  EXPECT_EQ(Sample(Metrics(), "fitsweep_cached_tokens"), "512");
}

// The new settings' values are checked before anything connects.
TEST_F(ReuseTest, InvalidSettingsStopBeforeConnecting) {
  const struct {
    const char* name;
    const char* value;
    // True for the bad durations, so that they get past the "needs FITSWEEP_STORE_VERDICTS" check
    // and fail on their value. The budget settings are checked without storing.
    bool store;
    const char* allowed;
  } cases[] = {
      {"FITSWEEP_REUSE_VERDICTS", "30d", false, "needs FITSWEEP_STORE_VERDICTS"},
      {"FITSWEEP_REUSE_VERDICTS", "30 days", true,
       "must be a duration from 1s to 365d: a whole number followed by s, m, h or d, as in 30s, "
       "5m, 2h, 30d"},
      {"FITSWEEP_REUSE_VERDICTS", "0d", true,
       "must be a duration from 1s to 365d: a whole number followed by s, m, h or d, as in 30s, "
       "5m, 2h, 30d"},
      {"FITSWEEP_MAX_RUN_TOKENS", "1e6", false, "must be a whole number from 0 to 1000000000000"},
      {"FITSWEEP_MAX_RUN_COST", "-1", false, "must be a decimal number above 0, such as 2.50"},
      {"FITSWEEP_MAX_RUN_COST", "0", false, "must be a decimal number above 0, such as 2.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Env env = RunEnv(*db_, BrokerURL(), chat_.URL());
    if (c.store) env["FITSWEEP_STORE_VERDICTS"] = "yes";
    env[c.name] = c.value;
    // Exit code 1 and just these lines: the start line `kStart` is absent because the check comes
    // before it.
    EXPECT_EQ(RunFitsweep(env, 1),
              Concat({kNoEnvFiles,
                      {std::string("Invalid ") + c.name + " \"" + c.value + "\": " + c.allowed}}));
  }
  EXPECT_EQ(Requests(), 0u);
}

}  // namespace
}  // namespace e2e
