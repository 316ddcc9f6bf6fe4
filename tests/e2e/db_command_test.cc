// The command's database checks, run as a separate process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/ports.h"
#include "testing/process.h"

namespace {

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

TEST(FitsweepCommandTest, UnreachableDatabaseEndsTheRunWithOneLine) {
  auto port = fitsweep_testing::UnusedPort();
  ASSERT_TRUE(port) << port.error().message();
  // The env files are looked up two levels up: a fresh folder holds none.
  char base[] = "/tmp/fitsweep-cmd.XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::filesystem::path work = std::filesystem::path(base) / "a" / "b";
  std::filesystem::create_directories(work);

  Listener broker;
  const auto started = std::chrono::steady_clock::now();
  fitsweep_testing::RunResult run = fitsweep_testing::Run(
      FITSWEEP_BINARY, work.string(),
      {{"DB_HOST", "127.0.0.1"},
       {"DB_PORT", std::to_string(*port)},
       {"DB_USER", "postgres"},
       {"DB_PASSWORD", "secret"},
       {"DB_NAME", "postgres"},
       {"DB_SSLMODE", "disable"},
       {"RABBITMQ_URL", "amqp://guest:guest@127.0.0.1:" + std::to_string(broker.port()) + "/"},
       {"OPENROUTER_API_KEY", "key"},
       {"CV_AI_MODEL", "model"}});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::filesystem::remove_all(base);

  EXPECT_EQ(run.exitCode, 1);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> messages;
  for (const std::string& l : run.lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"No .local.env file found, trying .env",
                                                "No .env file found, using system environment "
                                                "variables",
                                                "Error connecting to db"}))
      << ::testing::PrintToString(run.lines);
  EXPECT_FALSE(broker.SomeoneConnected());
  // The broker's retries would take about 25 seconds.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
