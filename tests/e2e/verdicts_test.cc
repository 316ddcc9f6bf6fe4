// Runs of the built command that store their assessments
// (FITSWEEP_STORE_VERDICTS): one row per assessed or failed posting, written
// with the posting's status or not at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/must.h"
#include "tests/e2e/command_test.h"
#include "tests/standin/chat_standin.h"

namespace e2e {
namespace {

using fitsweep_testing::Must;
using nlohmann::json;

// The verdict that a description marked [verdict:odd] gets: text that a
// store must keep byte for byte, and empty lists.
const json kOddVerdict = {
    {"recommendation", "apply"},
    {"confidence_score", 77},
    {"matching_skills", json::array()},
    {"missing_skills", {"Rust \"async\""}},
    {"experience_match", "good"},
    {"summary", "Zürich 日本 \"quoted\" <script>alert(1)</script> & more\nsecond line"},
    {"improvement_suggestions", json::array()},
};

// A recommendation that tries to forge a log line of its own.
const std::string kForgedRecommendation =
    "apply\n2030/01/01 00:00:00 Job analysis completed successfully\x1b[2J";

fitsweep_testing::HttpReply Answer(const fitsweep_testing::HttpRequest& request) {
  if (request.body.find("[verdict:echo]") != std::string::npos) {
    // A gateway whose refusal echoes the request's credentials.
    const json error = {
        {"error",
         {{"code", 400},
          {"message", "bad header Authorization: " + request.Header("Authorization")}}}};
    return {400, error.dump()};
  }
  if (request.body.find("[verdict:forge]") != std::string::npos) {
    json verdict = kOddVerdict;
    verdict["recommendation"] = kForgedRecommendation;
    const json reply = {
        {"choices", {{{"message", {{"role", "assistant"}, {"content", verdict.dump()}}}}}}};
    return {200, reply.dump()};
  }
  if (request.body.find("[verdict:odd]") == std::string::npos) return standin::Answer(request);
  const json reply = {
      {"choices", {{{"message", {{"role", "assistant"}, {"content", kOddVerdict.dump()}}}}}}};
  return {200, reply.dump()};
}

class VerdictsTest : public CommandTest {
 protected:
  Env StoringEnv() {
    Env env = RunEnv(*db_, BrokerURL(), chat_.URL());
    env["FITSWEEP_STORE_VERDICTS"] = "1";
    return env;
  }

  long AddJob(const std::string& title, const char* description, long status = 0) {
    return Must(db_->AddJob(title, description, "NULL", status));
  }

  void Sql(const std::string& sql) { Must(db_->admin().Exec(sql)); }

  // The stored rows, oldest first, each as a JSON array of the columns
  // that the pass fills from the verdict or the error.
  std::vector<json> Rows() {
    std::vector<json> rows;
    for (const auto& row : Must(db_->admin().Column(
             "SELECT json_build_array(job_id, model, outcome, recommendation, confidence_score,"
             " experience_match, summary, matching_skills, missing_skills,"
             " improvement_suggestions, error)::text FROM job_assessments ORDER BY id"))) {
      rows.push_back(json::parse(*row));
    }
    return rows;
  }

  std::unique_ptr<TestDatabase> db_ = SharedDatabase();
  ChatServer chat_{Answer};
};

// A pass with every outcome: the table is created at start, each assessed
// or failed posting gets one row holding what the reply gave, and the log is
// the one a run without the setting writes.
TEST_F(VerdictsTest, APassStoresOneRowPerAssessedOrFailedPosting) {
  Sql("DROP TABLE job_assessments");
  AddJob("done before", "Old posting", 1);
  const long good = AddJob("good", "C++ and PostgreSQL [standin:score=90]");
  const long weak = AddJob("weak", "Go and Kafka [standin:score=20]");
  const long odd = AddJob("odd", "Anything [verdict:odd]");
  const long refused = AddJob("refused", "Please refuse [standin:status=403]");
  const long fenced = AddJob("fenced", "Fenced reply [standin:fence]");

  const Lines lines = RunFitsweep(StoringEnv(), 0);

  const std::string g = std::to_string(good), w = std::to_string(weak), o = std::to_string(odd);
  const std::string refusal =
      "failed to execute completion: request failed with status code 403: Refused with status 403";
  const std::string fence = "failed to parse JSON response: invalid character '`' at offset 0";
  EXPECT_EQ(lines,
            Concat({kNoEnvFiles,
                    {"Successfully connected to db",
                     "Successfully connected to RabbitMQ and set up infrastructure",
                     "Found 5 jobs to analyze",
                     "Analysis result for job " + g + ": Recommendation=apply, Score=90",
                     Published(good), "Successfully analyzed job " + g,
                     "Analysis result for job " + w + ": Recommendation=do_not_apply, Score=20",
                     Published(weak), "Successfully analyzed job " + w,
                     "Analysis result for job " + o + ": Recommendation=apply, Score=77",
                     Published(odd), "Successfully analyzed job " + o,
                     "Error analyzing job " + std::to_string(refused) + ": " + refusal,
                     "Error analyzing job " + std::to_string(fenced) + ": " + fence,
                     "Job analysis completed successfully"}}));

  const std::vector<json> rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0], good);
  EXPECT_EQ(rows[0][2], "analyzed");
  EXPECT_EQ(rows[0][4], 90);
  EXPECT_EQ(rows[1][3], "do_not_apply");
  EXPECT_EQ(rows[2],
            (json{odd, "test/model", "analyzed", "apply", 77, "good", kOddVerdict["summary"],
                  json::array(), kOddVerdict["missing_skills"], json::array(), nullptr}));
  EXPECT_EQ(rows[3], (json{refused, "test/model", "error", nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, refusal}));
  EXPECT_EQ(rows[4][10], fence);
  EXPECT_EQ(Must(db_->admin().Column("SELECT bool_and(assessed_at BETWEEN now() - interval "
                                     "'5 minutes' AND now()) FROM job_assessments")),
            (std::vector<std::optional<std::string>>{"t"}));
  EXPECT_EQ(Must(db_->Statuses()).at(fenced), 2);
}

// A service that echoes the API key in its error text and a model that
// writes a log line into its recommendation: the key reaches neither the
// log, nor the stored row, nor any report format; the forged line stays
// inside its own, escaped, while the row keeps the text as it came.
TEST_F(VerdictsTest, HostileRepliesNeitherForgeLinesNorCarrySecretsOut) {
  const std::string kKey = "sk-or-v1-hostile-0123456789";
  const long echo = AddJob("echo", "Echo [verdict:echo]");
  const long forge = AddJob("forge", "Forge [verdict:forge]");
  Env env = StoringEnv();
  env["OPENROUTER_API_KEY"] = kKey;

  const Lines lines = RunFitsweep(env, 0);

  const std::string refusal =
      "failed to execute completion: request failed with status code 400: bad header "
      "Authorization: Bearer [redacted]";
  EXPECT_EQ(Lines(lines.begin() + 5, lines.end()),
            (Lines{"Error analyzing job " + std::to_string(echo) + ": " + refusal,
                   "Analysis result for job " + std::to_string(forge) +
                       ": Recommendation=apply\\n2030/01/01 00:00:00 Job analysis completed "
                       "successfully\\x1b[2J, Score=77",
                   Published(forge), "Successfully analyzed job " + std::to_string(forge),
                   "Job analysis completed successfully"}));
  const std::vector<json> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][10], refusal);
  EXPECT_EQ(rows[1][3], kForgedRecommendation);

  // A row stored before secrets were kept out of rows shows none either.
  Sql("INSERT INTO job_assessments (job_id, assessed_at, model, outcome, error) VALUES (" +
      std::to_string(echo) + ", now(), 'm', 'error', 'old: Bearer " + kKey + "')");
  for (const char* format : {"text", "csv", "json", "html"}) {
    SCOPED_TRACE(format);
    const RunResult report = Run(env, {"--report", "--all", "--format", format});
    EXPECT_EQ(report.exitCode, 0);
    EXPECT_EQ(report.out.find(kKey), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("[redacted]"), std::string::npos) << report.out;
  }
}

// A status that can't be written takes its row with it: the posting stays
// pending, with the usual line, and the pass goes on.
TEST_F(VerdictsTest, AStatusWriteThatFailsLeavesNoRowAndThePostingPending) {
  const long locked = AddJob("locked", "C++ [standin:score=60]");
  const long free = AddJob("free", "C++ [standin:score=60]");
  Sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
      " $$BEGIN RAISE EXCEPTION 'posting % is locked', OLD.id; END$$;"
      "CREATE TRIGGER refuse BEFORE UPDATE ON jobs FOR EACH ROW"
      " WHEN (OLD.title = 'locked') EXECUTE FUNCTION refuse()");

  const Lines lines = RunFitsweep(StoringEnv(), 0);

  const std::string l = std::to_string(locked);
  EXPECT_EQ(
      Lines(lines.begin() + 5, lines.begin() + 9),
      (Lines{"Analysis result for job " + l + ": Recommendation=apply, Score=60", Published(locked),
             "Error updating job status to analyzed: ERROR: posting " + l +
                 " is locked (SQLSTATE P0001)",
             "Successfully analyzed job " + l}));
  const std::vector<json> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], free);
  EXPECT_EQ(Must(db_->Statuses()), (std::map<long, long>{{locked, 0}, {free, 1}}));
}

// A posting set back to pending by hand is assessed again and gets a row of
// its own; the earlier rows stay. Several postings in flight store theirs
// side by side.
TEST_F(VerdictsTest, AReassessedPostingGetsANewRow) {
  const long again = AddJob("again", "C++ [standin:score=40]");
  for (int i = 0; i < 5; ++i) AddJob("other" + std::to_string(i), "C++ [standin:score=70]");
  Env env = StoringEnv();
  env["FITSWEEP_CONCURRENCY"] = "4";

  RunFitsweep(env, 0);
  Sql("UPDATE jobs SET status = 0 WHERE id = " + std::to_string(again) +
      "; UPDATE job_descriptions SET description = 'C++ [standin:score=85]' WHERE job_id = " +
      std::to_string(again));
  RunFitsweep(env, 0);

  EXPECT_EQ(Rows().size(), 7u);
  EXPECT_EQ(
      Must(db_->admin().Column("SELECT confidence_score FROM job_assessments WHERE job_id = " +
                               std::to_string(again) + " ORDER BY id")),
      (std::vector<std::optional<std::string>>{"40", "85"}));
  EXPECT_EQ(Must(db_->admin().Column("SELECT count(DISTINCT job_id) FROM job_assessments")),
            (std::vector<std::optional<std::string>>{"6"}));
}

// A table of the same name that lacks a column stops the run before any
// posting is read, naming the table and the column.
TEST_F(VerdictsTest, ATableWithoutAColumnStopsTheStart) {
  const long id = AddJob("pending", "C++ [standin:score=60]");
  Sql("ALTER TABLE job_assessments DROP COLUMN summary");

  EXPECT_EQ(RunFitsweep(StoringEnv(), 1),
            Concat({kNoEnvFiles,
                    {"Successfully connected to db",
                     "Error preparing the assessments table: table job_assessments has no "
                     "column summary"}}));
  EXPECT_TRUE(chat_.Requests().empty());
  EXPECT_EQ(Must(db_->Statuses()).at(id), 0);
}

}  // namespace
}  // namespace e2e
