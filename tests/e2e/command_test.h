#ifndef FITSWEEP_TESTS_E2E_COMMAND_TEST_H_
#define FITSWEEP_TESTS_E2E_COMMAND_TEST_H_

// The frame shared by the tests that run the built command.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/chat_server.h"
#include "testing/consumer.h"
#include "testing/postgres.h"
#include "testing/process.h"

namespace e2e {

using fitsweep_testing::ChatServer;
using fitsweep_testing::Process;
using fitsweep_testing::RunResult;
using fitsweep_testing::TestDatabase;

using Lines = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// The CV that every test's working folder holds.
inline constexpr char kCV[] = "Backend engineer: C++, PostgreSQL, RabbitMQ, Linux, Docker.\n";

// The first two lines of a run without env files.
extern const Lines kNoEnvFiles;

// The shared test broker's URL, from FITSWEEP_TEST_AMQP_URL.
std::string BrokerURL();

// A database of the test's own on the shared test server; aborts the test
// program when there is none.
std::unique_ptr<TestDatabase> SharedDatabase();

// The line that announces the job `id` on the broker.
std::string Published(long id);

// The lines of a run that reached both the database and the broker.
extern const Lines kStart;

// The lines of a job assessed with `score` (50 or more: "apply"), announced
// and marked.
Lines Assessed(long id, int score = 60);

Lines Concat(std::initializer_list<Lines> parts);

// The environment of a normal run against `db`, the broker at `brokerURL`
// and the chat stand-in at `chatURL`.
Env RunEnv(const TestDatabase& db, const std::string& brokerURL, const std::string& chatURL);

// The lines of a run without their timestamps, after checking that every
// line has one.
Lines Messages(const RunResult& run);

// A queue of the test's own bound to "scraper_exchange" with "cv.analyze"
// on the shared broker.
class CvQueue {
 public:
  CvQueue();

  // Every message that has reached the queue so far, in order.
  std::vector<fitsweep_testing::Received> Drain();

  // Every message, in order, once at least `count` have come (or 10 s have
  // passed), and those that came within a short while after.
  std::vector<fitsweep_testing::Received> Await(std::size_t count);

 private:
  std::unique_ptr<fitsweep_testing::Consumer> consumer_;
  std::string queue_;
};

// Runs the command in a working folder of the test's own, two levels below
// a scratch root (so "../../.env" is root_/.env), with cv.txt in it.
class CommandTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static void WriteFile(const std::filesystem::path& path, const std::string& text);

  // Runs the command with `args` and exactly `env` as its environment to
  // its end.
  RunResult Run(const Env& env, const std::vector<std::string>& args = {});

  // Runs the command to its end, checks its exit status and returns its
  // lines without their timestamps.
  Lines RunFitsweep(const Env& env, int wantExit);

  // Starts the command in the background.
  std::unique_ptr<Process> StartFitsweep(const Env& env);

  // Runs headless Chromium on the file `page` with `what` (--dump-dom, or
  // --screenshot=...), each time in a new, empty profile under root_, and
  // returns its standard output.
  std::string Browse(const std::filesystem::path& page, const std::string& what);

  // Screenshots of `page` at a laptop's and a phone's width, kept as
  // <artifacts>/<name>-1280.png and <name>-390.png; fails the test when one
  // is missing or empty.
  void Screenshots(const std::filesystem::path& page, const std::string& artifacts,
                   const std::string& name);

  std::filesystem::path root_;
  std::filesystem::path workdir_;

 private:
  int browserProfiles_ = 0;
};

}  // namespace e2e

#endif  // FITSWEEP_TESTS_E2E_COMMAND_TEST_H_
