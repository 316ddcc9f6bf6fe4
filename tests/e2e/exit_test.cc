// How the built command ends: on every way out it flushes its output and
// leaves without running exit handlers, so that no library cleanup races a
// thread still at work (the broker connection's reader, assessment workers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/exit_probe.h"
#include "testing/must.h"
#include "testing/ports.h"
#include "tests/e2e/command_test.h"
#include "tests/standin/chat_standin.h"

namespace e2e {
namespace {

using fitsweep_testing::kExitProbeStatus;
using fitsweep_testing::Must;

class ExitTest : public CommandTest {
 protected:
  RunResult RunWithProbe(const std::string& program, Env env,
                         const std::vector<std::string>& args) {
    env["LD_PRELOAD"] = FITSWEEP_EXIT_PROBE;
    return fitsweep_testing::Run(program, workdir_.string(), env, args);
  }

  std::unique_ptr<TestDatabase> db_ = SharedDatabase();
  ChatServer chat_{standin::Answer};
};

TEST_F(ExitTest, NoWayOutRunsExitHandlers) {
#ifdef FITSWEEP_SANITIZED
  GTEST_SKIP() << "a preloaded library loads ahead of the sanitizer runtime, which the "
                  "sanitizers refuse; the plain build runs this test";
#endif
  // The probe works: a command that returns from main runs the handlers.
  ASSERT_EQ(RunWithProbe("/bin/true", {}, {}).exitCode, kExitProbeStatus);

  Must(db_->AddJob("one", "C++ [standin:score=60]"));
  const Env env = RunEnv(*db_, BrokerURL(), chat_.URL());
  Env invalid = env;
  invalid["FITSWEEP_CONCURRENCY"] = "abc";
  Env dbDown = env;
  dbDown["DB_PORT"] = std::to_string(Must(fitsweep_testing::UnusedPort()));
  Env parallel = env;
  parallel["FITSWEEP_CONCURRENCY"] = "4";
  const struct {
    std::string name;
    Env env;
    std::vector<std::string> args;
    int exit;
    std::string lastLine;  // of standard error, without its time; empty: none
  } cases[] = {
      {"a pass", env, {}, 0, "Job analysis completed successfully"},
      {"a pass with workers", parallel, {}, 0, "Job analysis completed successfully"},
      {"an invalid setting",
       invalid,
       {},
       1,
       "Invalid FITSWEEP_CONCURRENCY \"abc\": must be a whole number from 1 to 256"},
      {"the database down", dbDown, {}, 1, "Error connecting to db"},
      {"--check", env, {"--check"}, 0, ""},
      {"--help", env, {"--help"}, 0, ""},
      {"--version", env, {"--version"}, 0, ""},
      {"an unknown argument", env, {"--nope"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunWithProbe(FITSWEEP_BINARY, c.env, c.args);
    EXPECT_EQ(r.exitCode, c.exit);
    if (!c.lastLine.empty()) {
      const Lines lines = Messages(r);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.lastLine);
    }
  }
}

}  // namespace
}  // namespace e2e
