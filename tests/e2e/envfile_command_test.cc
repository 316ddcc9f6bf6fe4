// Runs the fitsweep binary in <tmp>/a/b with env files at <tmp>/.local.env
// and <tmp>/.env, i.e. "../../.local.env" and "../../.env" from its working
// directory. The database host is a socket folder that doesn't exist, so
// every run ends with "Error connecting to db" and status 1.
//
// Which file was applied shows in the log's timestamps: each file sets TZ to
// its own offset, and the binary's first log line is formatted after the
// env files that precede it were loaded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

#ifndef FITSWEEP_BINARY
#error "FITSWEEP_BINARY must name the fitsweep binary"
#endif

namespace infrastructure {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

struct Outcome {
  std::vector<std::string> lines;  // log messages without their timestamps
  std::vector<long> offsets;       // each line's clock offset from UTC, minutes
  int status = -1;
};

// The offset of a line's "YYYY/MM/DD HH:MM:SS" stamp from UTC, in whole
// minutes; the run lasts well under a minute, so rounding absorbs it.
long OffsetMinutes(const std::string& line, std::time_t now) {
  std::tm tm{};
  if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return 9999;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::lround(std::difftime(timegm(&tm), now) / 60.0);
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "envcmd.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "a" / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A database host that fails at once: a socket folder that doesn't exist.
  std::string NoDbHost() const { return (root_ / "no-db").string(); }
  std::string NoDbLines() const { return "DB_HOST=" + NoDbHost() + "\n"; }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
  }

  // Runs the binary in <root>/a/b with only `env` as its environment.
  Outcome Start(const Env& env) {
    const std::time_t now = std::time(nullptr);
    const e2e::RunResult r = e2e::Run(FITSWEEP_BINARY, (root_ / "a" / "b").string(), env);
    Outcome run;
    run.status = r.exitCode;
    for (const std::string& line : r.lines) {
      run.offsets.push_back(OffsetMinutes(line, now));
      run.lines.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return run;
  }

  fs::path root_;
};

const char* kLocalMissing = "No .local.env file found, trying .env";
const char* kBothMissing = "No .env file found, using system environment variables";
const char* kNoDb = "Error connecting to db";

// POSIX TZ values with offsets no real zone has, so that the machine's own
// zone can't be mistaken for them: "LCL+07:17" is 7h17m behind UTC.
const std::string kLocalZone = "TZ=LCL+07:17\n";
const std::string kDotZone = "TZ=DOT-05:41\n";
constexpr long kLocalOffset = -(7 * 60 + 17);
constexpr long kDotOffset = 5 * 60 + 41;

TEST_F(CommandTest, LocalEnvWinsOverEnv) {
  Write(".local.env", kLocalZone + NoDbLines());
  Write(".env", kDotZone + NoDbLines());
  const Outcome run = Start({});
  EXPECT_EQ(run.lines, std::vector<std::string>{kNoDb});
  EXPECT_EQ(run.offsets, std::vector<long>{kLocalOffset});
  EXPECT_EQ(run.status, 1);
}

TEST_F(CommandTest, MalformedLocalEnvFallsBackToEnv) {
  Write(".local.env", kLocalZone + NoDbLines() + "MY-KEY=1\n");
  Write(".env", kDotZone + NoDbLines());
  const Outcome run = Start({});
  EXPECT_EQ(run.lines, (std::vector<std::string>{kLocalMissing, kNoDb}));
  ASSERT_EQ(run.offsets.size(), 2u);
  EXPECT_NE(run.offsets[0], kLocalOffset) << "the malformed file's TZ was applied";
  EXPECT_EQ(run.status, 1);
}

TEST_F(CommandTest, NeitherFileExists) {
  const Outcome run = Start({{"DB_HOST", NoDbHost()}});
  EXPECT_EQ(run.lines, (std::vector<std::string>{kLocalMissing, kBothMissing, kNoDb}));
  EXPECT_EQ(run.status, 1);
}

TEST_F(CommandTest, EnvironmentWinsOverFile) {
  Write(".local.env", kLocalZone + NoDbLines());
  const Outcome run = Start({{"TZ", "DOT-05:41"}});
  EXPECT_EQ(run.lines, std::vector<std::string>{kNoDb});
  EXPECT_EQ(run.offsets, std::vector<long>{kDotOffset});
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace infrastructure
