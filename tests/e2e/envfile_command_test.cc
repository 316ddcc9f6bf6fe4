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
#include <string>
#include <vector>

#include "tests/e2e/command_test.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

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

// The lines of a run that has just ended and each line's clock offset.
Outcome Read(const RunResult& r) {
  const std::time_t now = std::time(nullptr);
  Outcome run;
  run.status = r.exitCode;
  for (const std::string& line : r.lines) {
    run.offsets.push_back(OffsetMinutes(line, now));
    run.lines.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return run;
}

// A database host that fails at once: a socket folder that doesn't exist.
std::string NoDbHost(const fs::path& root) { return (root / "no-db").string(); }
std::string NoDbLines(const fs::path& root) { return "DB_HOST=" + NoDbHost(root) + "\n"; }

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
  WriteFile(root_ / ".local.env", kLocalZone + NoDbLines(root_));
  WriteFile(root_ / ".env", kDotZone + NoDbLines(root_));
  const Outcome run = Read(Run({}));
  EXPECT_EQ(run.lines, std::vector<std::string>{kNoDb});
  EXPECT_EQ(run.offsets, std::vector<long>{kLocalOffset});
  EXPECT_EQ(run.status, 1);
}

TEST_F(CommandTest, MalformedLocalEnvFallsBackToEnv) {
  WriteFile(root_ / ".local.env", kLocalZone + NoDbLines(root_) + "MY-KEY=1\n");
  WriteFile(root_ / ".env", kDotZone + NoDbLines(root_));
  const Outcome run = Read(Run({}));
  EXPECT_EQ(run.lines, (std::vector<std::string>{kLocalMissing, kNoDb}));
  ASSERT_EQ(run.offsets.size(), 2u);
  EXPECT_NE(run.offsets[0], kLocalOffset) << "the malformed file's TZ was applied";
  EXPECT_EQ(run.status, 1);
}

TEST_F(CommandTest, NeitherFileExists) {
  const Outcome run = Read(Run({{"DB_HOST", NoDbHost(root_)}}));
  EXPECT_EQ(run.lines, (std::vector<std::string>{kLocalMissing, kBothMissing, kNoDb}));
  EXPECT_EQ(run.status, 1);
}

TEST_F(CommandTest, EnvironmentWinsOverFile) {
  WriteFile(root_ / ".local.env", kLocalZone + NoDbLines(root_));
  const Outcome run = Read(Run({{"TZ", "DOT-05:41"}}));
  EXPECT_EQ(run.lines, std::vector<std::string>{kNoDb});
  EXPECT_EQ(run.offsets, std::vector<long>{kDotOffset});
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace e2e
