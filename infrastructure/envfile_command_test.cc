// Runs the fitsweep binary in <tmp>/a/b with env files at <tmp>/.local.env
// and <tmp>/.env, i.e. "../../.local.env" and "../../.env" from its working
// directory. The database is pointed at a closed local port, so every run
// ends with "Error connecting to db" and status 1.
//
// Which file was applied shows in the log's timestamps: each file sets TZ to
// its own offset, and the binary's first log line is formatted after the
// env files that precede it were loaded.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef FITSWEEP_BINARY
#error "FITSWEEP_BINARY must name the fitsweep binary"
#endif

namespace infrastructure {
namespace {

namespace fs = std::filesystem;

// A loopback port that nothing listens on: bound once, then released.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

struct Outcome {
  std::vector<std::string> lines;  // log messages without their timestamps
  std::vector<long> offsets;       // each line's clock offset from UTC, minutes
  int status = -1;
};

// The offset of a line's "YYYY/MM/DD HH:MM:SS" stamp from UTC, in whole
// minutes; the run lasts seconds, so rounding absorbs the difference.
long OffsetMinutes(const std::string& stamp, std::time_t now) {
  std::tm tm{};
  if (sscanf(stamp.c_str(), "%d/%d/%d %d:%d:%d", &tm.tm_year, &tm.tm_mon,
             &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return 9999;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const double seconds = std::difftime(timegm(&tm), now);
  return std::lround(seconds / 60.0);
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "envcmd.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "a" / "b");
    db_ = "DB_HOST=127.0.0.1\nDB_PORT=" + std::to_string(ClosedPort()) + "\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
  }

  // Runs the binary in <root>/a/b with only `env` as its environment.
  Outcome Start(std::vector<std::string> env) {
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = FITSWEEP_BINARY;
    char* argv[] = {binary.data(), nullptr};
    const std::string dir = (root_ / "a" / "b").string();

    int fds[2];
    if (pipe(fds) != 0) return {};
    const std::time_t now = std::time(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDERR_FILENO);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      if (chdir(dir.c_str()) == 0) execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    close(fds[0]);

    Outcome run;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    std::size_t start = 0;
    for (std::size_t eol; (eol = out.find('\n', start)) != std::string::npos; start = eol + 1) {
      const std::string line = out.substr(start, eol - start);
      run.offsets.push_back(OffsetMinutes(line.substr(0, 19), now));
      run.lines.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return run;
  }

  fs::path root_;
  std::string db_;  // settings that make the database unreachable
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
  Write(".local.env", kLocalZone + db_);
  Write(".env", kDotZone + db_);
  const Outcome run = Start({});
  EXPECT_EQ(run.lines, std::vector<std::string>{kNoDb});
  EXPECT_EQ(run.offsets, std::vector<long>{kLocalOffset});
  EXPECT_EQ(run.status, 1);
}

TEST_F(CommandTest, MalformedLocalEnvFallsBackToEnv) {
  Write(".local.env", kLocalZone + db_ + "MY-KEY=1\n");
  Write(".env", kDotZone + db_);
  const Outcome run = Start({});
  EXPECT_EQ(run.lines, (std::vector<std::string>{kLocalMissing, kNoDb}));
  ASSERT_EQ(run.offsets.size(), 2u);
  EXPECT_NE(run.offsets[0], kLocalOffset) << "the malformed file's TZ was applied";
  EXPECT_EQ(run.status, 1);
}

TEST_F(CommandTest, NeitherFileExists) {
  const Outcome run = Start({"DB_HOST=127.0.0.1", "DB_PORT=" + std::to_string(ClosedPort())});
  EXPECT_EQ(run.lines, (std::vector<std::string>{kLocalMissing, kBothMissing, kNoDb}));
  EXPECT_EQ(run.status, 1);
}

TEST_F(CommandTest, EnvironmentWinsOverFile) {
  Write(".local.env", kLocalZone + db_);
  const Outcome run = Start({"TZ=DOT-05:41"});
  EXPECT_EQ(run.lines, std::vector<std::string>{kNoDb});
  EXPECT_EQ(run.offsets, std::vector<long>{kDotOffset});
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace infrastructure
