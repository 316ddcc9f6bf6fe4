// The command's flags (--check, --help, --version) and its metrics file, run
// against a throwaway PostgreSQL server, a throwaway RabbitMQ node and the
// local chat-completions stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "common/file.h"
#include "testing/broker.h"
#include "testing/must.h"
#include "testing/ports.h"
#include "tests/e2e/command_test.h"
#include "tests/standin/chat_standin.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using fitsweep_testing::Ctl;
using fitsweep_testing::Must;
using fitsweep_testing::OwnCluster;
using fitsweep_testing::ScratchVhost;

// A loopback port where nothing listens, as a DB_PORT value.
std::string ClosedPort() { return std::to_string(Must(fitsweep_testing::UnusedPort())); }

// The lines of a text, without their line feeds.
Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The check's lines as (passed, name) and finding; "env files" is the one
// name with a blank.
struct CheckLine {
  bool ok;
  std::string name;
  std::string finding;
};

std::vector<CheckLine> CheckLines(const std::string& out) {
  static const std::regex form(R"((ok  |FAIL) (env files|\S+) +(.+))");
  std::vector<CheckLine> lines;
  for (const std::string& line : SplitLines(out)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    lines.push_back({m[1] == "ok  ", m[2], m[3]});
  }
  return lines;
}

// The value of the sample `series` (name and labels) in a metrics text.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  for (const std::string& line : SplitLines(text)) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

class OperabilityTest : public CommandTest {
 protected:
  RunResult Fitsweep(const Env& env, const std::vector<std::string>& args) {
    return fitsweep_testing::Run(FITSWEEP_BINARY, workdir_.string(), env, args);
  }

  // The environment of a normal run: this test's database, broker and stand-in.
  Env FullEnv() { return RunEnv(*db_, BrokerURL(), chat_.URL()); }

  long AddJob(const std::string& title, const char* description,
              const std::string& criteria = "NULL", long status = 0) {
    return Must(db_->AddJob(title, description, criteria, status));
  }

  std::map<long, long> Statuses() { return Must(db_->Statuses()); }

  // Passes `text` through promtool's linter of the text format.
  static void ExpectPromtoolAccepts(const std::string& path) {
    const int rc = std::system(("promtool check metrics < '" + path + "' >&2").c_str());
    EXPECT_EQ(rc, 0) << "promtool (Debian's prometheus package, scripts/install-deps) refused "
                     << path << ":\n"
                     << *common::ReadFile(path);
  }

  std::unique_ptr<TestDatabase> db_ = SharedDatabase();
  ChatServer chat_{standin::Answer};
};

TEST_F(OperabilityTest, FlagsAnswerWithoutRunningAPass) {
  const long pending = AddJob("pending", "C++ [standin:score=60]");
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string outPattern;  // the whole standard output
    Lines err;
  } cases[] = {
      {{"--help"},
       0,
       R"(Usage: fitsweep \[--check \| -h \| --help \| --version\]\n[^]*)"
       R"(  --check [^]*\n  DB_HOST=localhost\n[^]*\n  FITSWEEP_METRICS_FILE=\n[^]*)"
       R"(\nEnv files:\n[^]*\nExit status:\n  0 [^]*\n  1 [^]*\n  2  an unknown argument, flags that can't be combined, a bad value of a\n     --report or --evaluate flag, or a bad labels file\n[^]*)",
       {}},
      {{"-h"}, 0, "Usage: fitsweep [^]*", {}},
      {{"--version"}, 0, R"(fitsweep \d+\.\d+\.\d+( \([0-9a-z.-]+\))?\n)", {}},
      {{"--verbose"},
       2,
       "",
       {"fitsweep: unknown argument \"--verbose\"", "Run 'fitsweep --help' for usage."}},
      {{"--check", "now"},
       2,
       "",
       {"fitsweep: unknown argument \"now\"", "Run 'fitsweep --help' for usage."}},
      {{""}, 2, "", {"fitsweep: unknown argument \"\"", "Run 'fitsweep --help' for usage."}},
      {{"--version", "--help"},
       2,
       "",
       {"fitsweep: --version and --help can't be combined: give one of them",
        "Run 'fitsweep --help' for usage."}},
      {{"--report", "--all", "-h"},
       2,
       "",
       {"fitsweep: --report and -h can't be combined: give one of them",
        "Run 'fitsweep --help' for usage."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = Fitsweep(FullEnv(), c.args);
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.outPattern))) << r.out;
    EXPECT_EQ(r.lines, c.err);
  }
  EXPECT_EQ(Statuses(), (std::map<long, long>{{pending, 0}}));
  EXPECT_TRUE(chat_.Requests().empty());
}

// The check writes nothing to the database and asks the chat service only
// for its models; on the broker it declares what every run declares.
TEST_F(OperabilityTest, CheckPassesOnAWorkingSetUpAndOnlyDeclaresTheTopology) {
  const auto vhost = Must(ScratchVhost::Create("check"));
  ASSERT_TRUE(vhost);
  Env env = RunEnv(*db_, BrokerURL() + vhost->name(), chat_.URL());
  const long a = AddJob("a", "C++ [standin:score=60]");
  const long b = AddJob("b", "Go [standin:score=60]");
  const long done = AddJob("done", "Old", "NULL", 1);
  auto topology = [&] {
    return Must(Ctl("list_exchanges -q -p " + vhost->name() + " name")) +
           Must(Ctl("list_queues -q -p " + vhost->name() + " name"));
  };
  const std::string before = topology();
  // The service's key endpoint reports the key's credit, as OpenRouter's
  // does.
  chat_.Handle([](const fitsweep_testing::HttpRequest& request) {
    if (request.target.ends_with("/key")) {
      return fitsweep_testing::HttpReply{.body = R"({"data":{"limit":5,"limit_remaining":4.9}})"};
    }
    return standin::Answer(request);
  });

  const RunResult first = Fitsweep(env, {"--check"});
  EXPECT_EQ(first.exitCode, 0) << first.out;
  EXPECT_EQ(Messages(first), kNoEnvFiles);
  const auto lines = CheckLines(first.out);
  ASSERT_EQ(lines.size(), 5u) << first.out;
  const std::string names[] = {"settings", "database", "broker", "chat", "cv.txt"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ok) << lines[i].finding;
    EXPECT_EQ(lines[i].name, names[i]);
  }
  EXPECT_TRUE(lines[1].finding.ends_with(
      ": 2 pending postings; jobs and job_descriptions have every column a run reads"))
      << lines[1].finding;
  EXPECT_TRUE(lines[2].finding.ends_with(
      ": none of the exchanges and queues existed; declared as every run does"))
      << lines[2].finding;
  EXPECT_EQ(lines[3].finding, chat_.URL() +
                                 ": lists model \"test/model\" (of 1 models); key has 4.90 of "
                                 "5.00 credit left");
  EXPECT_EQ(lines[4].finding,
            (workdir_ / "cv.txt").string() + ", " + std::to_string(std::strlen(kCV)) + " bytes");

  // Nothing assessed or written; only the listing was asked for. The
  // topology is there now, as after a run.
  EXPECT_EQ(Statuses(), (std::map<long, long>{{a, 0}, {b, 0}, {done, 1}}));
  const std::string declared = topology();
  EXPECT_NE(declared, before);
  for (const char* name :
       {"scraper_dlx", "scraper_exchange", "scraper.linkedin", "scraper.bayt_dlq"}) {
    EXPECT_NE(declared.find(name), std::string::npos) << name << " not in\n" << declared;
  }
  const auto requests = chat_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.Header("Authorization"), "Bearer sk-test-key");
  }
  EXPECT_EQ(requests[0].target, "/api/v1/models");
  EXPECT_EQ(requests[1].target, "/api/v1/key");

  // After a run the passive declarations find everything and the run
  // changed nothing of the topology; a queue deleted since is named and
  // declared again.
  RunFitsweep(env, 0);
  EXPECT_EQ(topology(), declared);
  auto brokerLine = [&] {
    const RunResult r = Fitsweep(env, {"--check"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const auto checked = CheckLines(r.out);
    return checked.size() == 5 ? checked[2].finding : r.out;
  };
  EXPECT_TRUE(brokerLine().ends_with(": both exchanges and all 10 queues exist"));
  Must(Ctl("delete_queue -p " + vhost->name() + " scraper.bayt_dlq"));
  EXPECT_TRUE(brokerLine().ends_with(": missing scraper.bayt_dlq; declared as every run does"));
  EXPECT_EQ(topology(), declared);
}

TEST_F(OperabilityTest, EachBrokenSetUpFailsOnItsOwnLine) {
  // A database that needs a password, for the wrong-password case.
  auto cluster = OwnCluster::Start({"--scram"});
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto guarded = TestDatabase::Create((*cluster)->server());
  ASSERT_TRUE(guarded) << guarded.error().message();
  const std::string dbSecret = "right-db-secret";
  ASSERT_TRUE((*guarded)->admin().Exec("CREATE ROLE checker LOGIN PASSWORD '" + dbSecret + "'"));
  // The password-protected database as the role "checker", password unset.
  auto asChecker = [&](Env& env) {
    const auto config = (*guarded)->TcpConfig();
    env["DB_HOST"] = config.Host;
    env["DB_PORT"] = config.Port;
    env["DB_NAME"] = config.DBName;
    env["DB_USER"] = "checker";
  };
  auto portOf = [](const std::string& url) { return url.substr(url.rfind(':') + 1); };
  // A database whose job_descriptions lacks a column a run reads.
  const auto renamed = SharedDatabase();
  Must(
      renamed->admin().Exec("ALTER TABLE job_descriptions RENAME COLUMN job_criteria TO criteria"));
  // A broker account that may read and write but not configure: it logs in
  // and finds nothing, and a run could declare nothing.
  const auto vhost = Must(ScratchVhost::Create("norights"));
  ASSERT_TRUE(vhost);
  const std::string mqUser = "norights-" + vhost->name(), mqSecret = "norights-mq-secret";
  Must(Ctl("add_user " + mqUser + " " + mqSecret));
  Must(Ctl("set_permissions -p " + vhost->name() + " " + mqUser + " '^$' '.*' '.*'"));
  const fs::path envFile = root_ / ".local.env";

  const struct {
    std::string name;
    std::string failing;  // the one check that fails
    std::function<void(Env&, ChatServer&)> breakIt;
    std::string finding;  // a part of the failing lines' findings, one per line
    std::size_t failingLines = 1;
  } cases[] = {
      {"database down", "database", [](Env& env, ChatServer&) { env["DB_PORT"] = ClosedPort(); },
       "failed to ping database: "},
      {"database down, libpq's lines joined", "database",
       [](Env& env, ChatServer&) { env["DB_PORT"] = ClosedPort(); },
       " failed: Connection refused; Is the server running on that host"},
      {"a column missing", "database",
       [&](Env& env, ChatServer&) { env["DB_NAME"] = renamed->name(); },
       ": table job_descriptions: ERROR: column \"job_criteria\" does not exist (SQLSTATE 42703); "
       "the tables a run needs are in schema/pipeline.sql"},
      {"wrong database password", "database",
       [&](Env& env, ChatServer&) {
         asChecker(env);
         env["DB_PASSWORD"] = "wrong-db-secret";
       },
       "password authentication failed for user \"checker\""},
      {"broker refusing the login", "broker",
       [&](Env& env, ChatServer&) {
         env["RABBITMQ_URL"] = "amqp://guest:wrong-mq-secret@127.0.0.1:" + portOf(BrokerURL());
       },
       "Exception (403)"},
      {"broker account without configure rights", "broker",
       [&](Env& env, ChatServer&) {
         env["RABBITMQ_URL"] = "amqp://" + mqUser + ":" + mqSecret +
                               "@127.0.0.1:" + portOf(BrokerURL()) + vhost->name();
       },
       ": none of the exchanges and queues existed, and declaring them as a run does failed: "
       "error declaring dead letter exchange: "},
      {"unknown model", "chat", [](Env& env, ChatServer&) { env["CV_AI_MODEL"] = "no/such-model"; },
       "model \"no/such-model\" is not among the 1 models it lists"},
      {"refused listing", "chat",
       [](Env&, ChatServer& chat) {
         chat.SetModels(401, R"({"error":{"message":"No auth credentials found","code":401}})");
       },
       "GET /models: request failed with status code 401: No auth credentials found"},
      {"some page instead of the model list", "chat",
       [](Env&, ChatServer& chat) { chat.SetModels(200, "<!DOCTYPE html><title>Welcome</title>"); },
       "GET /models answered 200 without a model list"},
      {"no API key", "chat", [](Env& env, ChatServer&) { env["OPENROUTER_API_KEY"] = ""; },
       "OPENROUTER_API_KEY is empty"},
      {"a key the key endpoint refuses", "chat",
       [](Env&, ChatServer& chat) {
         chat.Handle([](const fitsweep_testing::HttpRequest&) {
           return fitsweep_testing::HttpReply{
               .status = 401, .body = R"({"error":{"message":"User not found.","code":401}})"};
         });
       },
       ", but GET /key: request failed with status code 401: User not found."},
      {"a key without credit", "chat",
       [](Env&, ChatServer& chat) {
         chat.Handle([](const fitsweep_testing::HttpRequest&) {
           return fitsweep_testing::HttpReply{.body = R"({"data":{"limit":5,"limit_remaining":0}})"};
         });
       },
       ", but the key has 0.00 of 5.00 credit left: runs will be refused until it has more"},
      {"wrong database password from a file", "database",
       [&](Env& env, ChatServer&) {
         asChecker(env);
         WriteFile(root_ / "db_password", "wrong-db-secret\n");
         env["DB_PASSWORD_FILE"] = (root_ / "db_password").string();
       },
       "password authentication failed for user \"checker\""},
      {"a secret in two places", "settings",
       [&](Env& env, ChatServer&) {
         env["DB_PASSWORD"] = "env-secret";
         env["DB_PASSWORD_FILE"] = (root_ / "db_password").string();
       },
       "Invalid DB_PASSWORD_FILE: DB_PASSWORD is set too"},
      {"a missing secret file", "settings",
       [&](Env& env, ChatServer&) { env["DB_PASSWORD_FILE"] = (root_ / "nowhere").string(); },
       "Invalid DB_PASSWORD_FILE \"" + (root_ / "nowhere").string() + "\": open " +
           (root_ / "nowhere").string() + ": No such file or directory"},
      {"metrics folder missing", "settings",
       [&](Env& env, ChatServer&) {
         env["FITSWEEP_METRICS_FILE"] = (root_ / "none" / "fitsweep.prom").string();
       },
       "FITSWEEP_METRICS_FILE \"" + (root_ / "none" / "fitsweep.prom").string() +
           "\": can't be written: create a file in " + (root_ / "none").string() +
           ": No such file or directory"},
      {"missing cv.txt", "cv.txt", [&](Env&, ChatServer&) { fs::remove(workdir_ / "cv.txt"); },
       "open " + (workdir_ / "cv.txt").string() + ": No such file or directory"},
      {"empty cv.txt", "cv.txt", [&](Env&, ChatServer&) { WriteFile(workdir_ / "cv.txt", ""); },
       "cv.txt is empty"},
      {"invalid setting", "settings",
       [](Env& env, ChatServer&) { env["FITSWEEP_CONCURRENCY"] = "abc"; },
       "Invalid FITSWEEP_CONCURRENCY \"abc\": must be a whole number from 1 to 256"},
      {"several invalid settings", "settings",
       [](Env& env, ChatServer&) {
         env["FITSWEEP_CONCURRENCY"] = "abc";
         env["FITSWEEP_LOG_USAGE"] = "maybe";
       },
       "Invalid FITSWEEP_CONCURRENCY \"abc\": must be a whole number from 1 to 256\n"
       "Invalid FITSWEEP_LOG_USAGE \"maybe\": must be one of 1, true, yes, 0, false, no",
       2},
      // Skipped for its third line; the environment still holds every
      // setting, so only the file's own line fails.
      {"env file with a bad line", "env files",
       [&](Env&, ChatServer&) {
         WriteFile(envFile, "# fitsweep\nDB_HOST=db.internal\nDB-PASSWORD=file-secret\n");
       },
       "../../.local.env line 3: a name may not hold \"-\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatServer chat{standin::Answer};
    Env env = RunEnv(*db_, BrokerURL(), chat.URL());
    WriteFile(workdir_ / "cv.txt", kCV);
    c.breakIt(env, chat);

    const RunResult r = Fitsweep(env, {"--check"});
    fs::remove(envFile);
    EXPECT_EQ(r.exitCode, 1);
    const auto lines = CheckLines(r.out);
    // The settings line stays, as "ok", beside a failing env file.
    ASSERT_EQ(lines.size(), 4 + c.failingLines + (c.failing == "env files")) << r.out;
    std::string failed;
    for (const CheckLine& line : lines) {
      EXPECT_EQ(line.ok, line.name != c.failing) << line.name << ": " << line.finding;
      if (line.name == c.failing) failed += (failed.empty() ? "" : "\n") + line.finding;
    }
    EXPECT_NE(failed.find(c.finding), std::string::npos) << failed;
    std::string all = r.out;
    for (const std::string& line : r.lines) all += line + "\n";
    for (const std::string& secret :
         {std::string("sk-test-key"), dbSecret, std::string("wrong-db-secret"),
          std::string("wrong-mq-secret"), mqSecret, std::string("file-secret"),
          std::string("env-secret")}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " shown in:\n" << all;
    }
  }
  Must(Ctl("delete_user " + mqUser));
}

// Secrets read from files reach the services, --check says where each came
// from, and neither its lines nor the log show them, even when the service
// repeats one.
TEST_F(OperabilityTest, SecretsFromFilesAreUsedAndNeverShown) {
  const std::string key = "sk-from-a-file";
  Env env = FullEnv();
  env.erase("OPENROUTER_API_KEY");
  WriteFile(root_ / "key", key + "\n");
  env["OPENROUTER_API_KEY_FILE"] = (root_ / "key").string();
  fs::create_directories(root_ / "credentials");
  WriteFile(root_ / "credentials" / "rabbitmq_url", BrokerURL());
  env["CREDENTIALS_DIRECTORY"] = (root_ / "credentials").string();
  env.erase("RABBITMQ_URL");

  const RunResult check = Fitsweep(env, {"--check"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  const auto lines = CheckLines(check.out);
  ASSERT_EQ(lines.size(), 5u) << check.out;
  EXPECT_EQ(lines[0].finding,
            "every FITSWEEP_* value is valid; DB_PASSWORD unset, "
            "OPENROUTER_API_KEY from file " +
                (root_ / "key").string() + ", RABBITMQ_URL from credential rabbitmq_url");
  const auto asked = chat_.Requests();
  ASSERT_EQ(asked.size(), 2u);  // the models, then the key
  for (const auto& request : asked) EXPECT_EQ(request.Header("Authorization"), "Bearer " + key);

  // A refusal that quotes the key stops the pass; the log masks it.
  AddJob("pending", "C++ [standin:score=60]");
  chat_.Reply(401, R"({"error":{"message":"No such key: )" + key + R"(","code":401}})");
  const RunResult run = Fitsweep(env, {});
  EXPECT_EQ(run.exitCode, 1);
  std::string all = check.out;
  for (const std::string& line : run.lines) all += line + "\n";
  EXPECT_NE(all.find("No such key: "), std::string::npos) << all;
  EXPECT_EQ(all.find(key), std::string::npos) << all;
}

TEST_F(OperabilityTest, MetricsFileAfterAPassAndAfterAFatalRun) {
  const fs::path folder = root_ / "textfile";
  fs::create_directories(folder);
  const std::string path = (folder / "fitsweep.prom").string();
  Env env = FullEnv();
  env["FITSWEEP_METRICS_FILE"] = path;

  // Two analyzed, two errors, and one whose status write the database refuses.
  AddJob("high", "C++ [standin:score=90]");
  AddJob("low", "Go [standin:score=20]");
  AddJob("refused", "Refused [standin:status=403]");
  AddJob("fenced", "Fenced [standin:fence]");
  AddJob("stuck", "Linux [standin:score=60]");
  Must(db_->admin().Exec(
      "CREATE FUNCTION refuse_update() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'status writes refused'; END $$;"
      "CREATE TRIGGER stuck BEFORE UPDATE ON jobs FOR EACH ROW WHEN (OLD.title = 'stuck') "
      "EXECUTE FUNCTION refuse_update()"));

  const double start = static_cast<double>(std::time(nullptr));
  const Lines lines = RunFitsweep(env, 0);
  ASSERT_EQ(lines.back(), "Job analysis completed successfully");
  const std::string passed = *common::ReadFile(path);
  const struct {
    std::string series;
    double value;
  } counts[] = {
      {"fitsweep_last_run_success", 1},
      {"fitsweep_jobs_found", 5},
      {R"(fitsweep_jobs{outcome="analyzed"})", 2},
      {R"(fitsweep_jobs{outcome="error"})", 2},
      {R"(fitsweep_jobs{outcome="update_failed"})", 1},
      {R"(fitsweep_jobs{outcome="skipped"})", 0},
      {"fitsweep_publish_failures", 0},
      {"fitsweep_chat_retries", 0},
      // The four 200 replies, the fenced one included, each report 700 and
      // 120 tokens.
      {R"(fitsweep_tokens{kind="prompt"})", 2800},
      {R"(fitsweep_tokens{kind="completion"})", 480},
  };
  for (const auto& c : counts) EXPECT_EQ(Sample(passed, c.series), c.value) << c.series;
  // The stand-in reports no cost: an unknown cost is no series, not a 0.
  EXPECT_EQ(passed.find("fitsweep_cost"), std::string::npos) << passed;
  const double ended = *Sample(passed, "fitsweep_last_run_timestamp_seconds");
  EXPECT_GE(ended, start);
  EXPECT_LE(ended, static_cast<double>(std::time(nullptr)));
  EXPECT_EQ(Sample(passed, "fitsweep_last_success_timestamp_seconds"), ended);
  EXPECT_GT(*Sample(passed, "fitsweep_last_run_duration_seconds"), 0);
  ExpectPromtoolAccepts(path);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));

  // A fatal run reports itself, counts nothing and keeps the last success.
  env["DB_PORT"] = ClosedPort();
  EXPECT_EQ(RunFitsweep(env, 1).back(), "Error connecting to db");
  const std::string failed = *common::ReadFile(path);
  EXPECT_EQ(Sample(failed, "fitsweep_last_run_success"), 0);
  EXPECT_EQ(Sample(failed, "fitsweep_last_success_timestamp_seconds"), ended);
  EXPECT_EQ(Sample(failed, "fitsweep_jobs_found"), 0);
  EXPECT_EQ(Sample(failed, R"(fitsweep_jobs{outcome="analyzed"})"), 0);
  ExpectPromtoolAccepts(path);
  // Only the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);
}

TEST_F(OperabilityTest, UnwritableMetricsFileOnlyWarns) {
  AddJob("one", "C++ [standin:score=60]");
  Env env = FullEnv();
  const Lines plain = RunFitsweep(env, 0);

  // /proc takes no new files, whoever runs the test.
  env["FITSWEEP_METRICS_FILE"] = "/proc/fitsweep.prom";
  AddJob("two", "C++ [standin:score=60]");
  const Lines lines = RunFitsweep(env, 0);
  ASSERT_EQ(lines.size(), plain.size() + 1);
  EXPECT_EQ(lines[lines.size() - 2], "Job analysis completed successfully");
  EXPECT_TRUE(std::regex_match(
      lines.back(),
      std::regex(
          R"(Warning: Failed to write metrics file: create /proc/\.fitsweep\.prom\.\w{6}: .+)")))
      << lines.back();

  env["DB_PORT"] = ClosedPort();
  const Lines fatal = RunFitsweep(env, 1);
  ASSERT_GE(fatal.size(), 2u);
  EXPECT_EQ(fatal[fatal.size() - 2], "Error connecting to db");
  EXPECT_TRUE(fatal.back().starts_with("Warning: Failed to write metrics file: ")) << fatal.back();
}

}  // namespace
}  // namespace e2e
