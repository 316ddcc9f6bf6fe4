/*
 * Runs the built command in a scratch folder and turns its output into lines that tests compare
 * with expected ones. SetUp() makes the folder that the run helpers start in, and TearDown()
 * deletes it with everything below it. The free functions build the environment and the expected
 * lines, while Messages() strips the timestamps so that both sides match. A CvQueue has to exist
 * before the run whose messages it should receive, as a queue gets only what is published after
 * its binding.
 */
#include "tests/e2e/command_test.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "testing/env.h"
#include "testing/must.h"

namespace e2e {

namespace fs = std::filesystem;

const Lines kNoEnvFiles = {"No .local.env file found, trying .env",
                           "No .env file found, using system environment variables"};

std::string BrokerURL() {
  auto url = fitsweep_testing::RequiredEnv("FITSWEEP_TEST_AMQP_URL");
  if (!url) {
    ADD_FAILURE() << url.error().message();
    std::abort();
  }
  return *url;
}

// Ends the program rather than return null, because callers dereference the result unchecked, as
// in RunEnv(*db_, ...).
std::unique_ptr<TestDatabase> SharedDatabase() {
  auto db = TestDatabase::Create();
  if (!db) {
    ADD_FAILURE() << db.error().message();
    std::abort();
  }
  return std::move(*db);
}

std::string Published(long id) {
  return "Publishing to exchange=scraper_exchange, routingKey=cv.analyze, data={\"jobID\":" +
         std::to_string(id) + "}";
}

const Lines kStart = {"Successfully connected to db",
                      "Successfully connected to RabbitMQ and set up infrastructure"};

// The order is part of the expectation: result, announcement, then success. Assessed(7) starts
// with "Analysis result for job 7: Recommendation=apply, Score=60".
Lines Assessed(long id, int score) {
  const std::string n = std::to_string(id);
  return {"Analysis result for job " + n + ": Recommendation=apply, Score=" + std::to_string(score),
          Published(id), "Successfully analyzed job " + n};
}

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Env RunEnv(const TestDatabase& db, const std::string& brokerURL, const std::string& chatURL) {
  Env env = db.Env();
  env["RABBITMQ_URL"] = brokerURL;
  env["OPENROUTER_BASE_URL"] = chatURL;
  env["OPENROUTER_API_KEY"] = "sk-test-key";
  env["CV_AI_MODEL"] = "test/model";
  return env;
}

Lines Messages(const RunResult& run) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  Lines lines;
  for (const std::string& line : run.lines) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // The stamp takes 20 characters: ten for the date, a space, eight for the time and a space. A
    // shorter line is kept whole, since substr(20) would throw on it.
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return lines;
}

CvQueue::CvQueue() {
  auto consumer = fitsweep_testing::Consumer::Connect(BrokerURL());
  if (!consumer) {
    ADD_FAILURE() << consumer.error().message();
    // consumer_ stays null here, and Drain() then returns an empty list instead of dereferencing
    // it.
    return;
  }
  consumer_ = std::move(*consumer);
  queue_ = fitsweep_testing::Must(consumer_->BindQueue("scraper_exchange", "cv.analyze"));
}

std::vector<fitsweep_testing::Received> CvQueue::Drain() {
  return consumer_ ? fitsweep_testing::Must(consumer_->Drain(queue_))
                   : std::vector<fitsweep_testing::Received>{};
}

std::vector<fitsweep_testing::Received> CvQueue::Await(std::size_t count) {
  // A run's last messages may still be on their way through the broker
  // when it exits; a message beyond `count` would come with them.
  std::vector<fitsweep_testing::Received> all;
  // The first round drains at once and the other 199 sleep 50 ms each, which gives about 10 s. A
  // `count` of 0 skips the loop and leaves just the last drain.
  for (int wait = 0; wait < 200 && all.size() < count; ++wait) {
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& m : Drain()) all.push_back(std::move(m));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& m : Drain()) all.push_back(std::move(m));
  return all;
}

void CommandTest::SetUp() {
  root_ =
      fs::temp_directory_path() / ("fitsweep-e2e-" + std::to_string(getpid()) + "-" +
                                   testing::UnitTest::GetInstance()->current_test_info()->name());
  // An earlier process with the same id may have left a folder of this name behind.
  fs::remove_all(root_);
  workdir_ = root_ / "a" / "b";
  fs::create_directories(workdir_);
  WriteFile(workdir_ / "cv.txt", kCV);
}

void CommandTest::TearDown() { fs::remove_all(root_); }

void CommandTest::WriteFile(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a command starts.
  std::ofstream(path, std::ios::binary) << text;
}

RunResult CommandTest::Run(const Env& env, const std::vector<std::string>& args) {
  return fitsweep_testing::Run(FITSWEEP_BINARY, workdir_.string(), env, args);
}

Lines CommandTest::RunFitsweep(const Env& env, int wantExit) {
  const RunResult r = Run(env);
  // A wrong exit status doesn't end the test here, so the caller still gets the lines to compare.
  EXPECT_EQ(r.exitCode, wantExit);
  return Messages(r);
}

std::unique_ptr<Process> CommandTest::StartFitsweep(const Env& env) {
  return std::make_unique<Process>(FITSWEEP_BINARY, workdir_.string(), env);
}

std::string CommandTest::Browse(const std::filesystem::path& page, const std::string& what) {
  const std::filesystem::path profile = root_ / ("chromium-" + std::to_string(browserProfiles_++));
  // `what` goes into the shell command unquoted because it may hold several options; callers quote
  // the values in it, as Screenshots() does. `page` must be an absolute path to make a valid file
  // URL.
  return fitsweep_testing::Must(fitsweep_testing::RunShell(
      "/usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
      " --disable-background-networking --disable-component-update --disable-sync"
      " --disable-dev-shm-usage --hide-scrollbars --user-data-dir=" +
      fitsweep_testing::ShellQuote(profile.string()) + " " + what + " " +
      fitsweep_testing::ShellQuote("file://" + page.string()) + " 2>/dev/null"));
}

void CommandTest::Screenshots(const std::filesystem::path& page, const std::string& artifacts,
                              const std::string& name) {
  std::filesystem::create_directories(artifacts);
  for (const char* size : {"1280,900", "390,844"}) {
    // The name takes the width before the comma: "390,844" gives <name>-390.png.
    const std::string shot = artifacts + "/" + name + "-" +
                             std::string(size).substr(0, std::string(size).find(',')) + ".png";
    // A picture left by an earlier run would otherwise pass the check below when Chromium writes
    // none.
    std::filesystem::remove(shot);
    Browse(page, "--screenshot=" + fitsweep_testing::ShellQuote(shot) + " --window-size=" + size);
    // A missing file counts as size 0, and one of 1000 bytes or less fails too.
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000u)
        << shot;
  }
}

}  // namespace e2e
