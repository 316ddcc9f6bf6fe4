// The command's database checks, run as a separate process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "infrastructure/pgtest.h"

namespace {

struct RunResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

// Runs the fitsweep binary in `dir` with exactly `env` as its environment.
RunResult RunFitsweep(const std::string& dir, std::vector<std::string> env) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(FITSWEEP_BINARY), nullptr};
    execve(FITSWEEP_BINARY, argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  RunResult result;
  // The command writes little, so reading one pipe after the other can't
  // block it.
  result.out = ReadAll(out[0]);
  result.err = ReadAll(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

// A listening loopback socket standing in for the broker; it notices any
// connection attempt.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  bool SomeoneConnected() {
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return false;
    close(conn);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(FitsweepCommandTest, UnreachableDatabaseEndsTheRunWithOneLine) {
  auto port = infrastructure::pgtest::UnusedPort();
  ASSERT_TRUE(port);
  // The env files are looked up two levels up: a fresh folder holds none.
  char base[] = "/tmp/fitsweep-cmd.XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::filesystem::path work = std::filesystem::path(base) / "a" / "b";
  std::filesystem::create_directories(work);

  Listener broker;
  const auto started = std::chrono::steady_clock::now();
  RunResult run = RunFitsweep(
      work.string(),
      {"DB_HOST=127.0.0.1", "DB_PORT=" + *port, "DB_USER=postgres",
       "DB_PASSWORD=secret", "DB_NAME=postgres", "DB_SSLMODE=disable",
       "RABBITMQ_URL=amqp://guest:guest@127.0.0.1:" +
           std::to_string(broker.port()) + "/",
       "OPENROUTER_API_KEY=key", "CV_AI_MODEL=model"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::filesystem::remove_all(base);

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> messages;
  for (const std::string& l : Lines(run.err)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "No .local.env file found, trying .env",
                          "No .env file found, using system environment "
                          "variables",
                          "Error connecting to db"}))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
  EXPECT_FALSE(broker.SomeoneConnected());
  // The broker's retries would take about 25 seconds.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
