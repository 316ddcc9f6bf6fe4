#include "common/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "common/redact.h"

namespace common {
namespace {

TEST(LogTest, FormatsLocalTimeThenMessage) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLogLine(1760172405, "Successfully connected to db"),
            "2025/10/11 08:46:45 Successfully connected to db\n");
  EXPECT_EQ(FormatLogLine(0, ""), "1970/01/01 00:00:00 \n");

  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  EXPECT_EQ(FormatLogLine(1760172405, "x"), "2025/10/11 17:46:45 x\n");
  unsetenv("TZ");
  tzset();
}

TEST(LogTest, SinkReceivesWholeLines) {
  std::vector<std::string> lines;
  SetLogSink([&](const std::string& line) { lines.push_back(line); });
  Log("Found 3 jobs to analyze");
  SetLogSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Found 3 jobs to analyze\n)")))
      << lines[0];
}

// Two threads each log a block of lines while the other is busy: every block
// comes out whole; a pass-through block writes its lines as they come.
// Text from a model or a service can't forge a line of its own or steer the
// terminal: each control character is written as an escape.
TEST(LogTest, ControlCharactersAreEscapedSoOneCallIsOneLine) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"apply\n2030/01/01 00:00:00 Job analysis completed successfully",
       "apply\\n2030/01/01 00:00:00 Job analysis completed successfully"},
      {"a\rb", "a\\rb"},
      {"a\tb", "a\\tb"},
      {"\x1b[2Jred", "\\x1b[2Jred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"bell\a del\x7f", "bell\\x07 del\\x7f"},
      {"next line \xc2\x85 csi \xc2\x9b", "next line \\u0085 csi \\u009b"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 \\n", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 \\n"},
  };
  std::vector<std::string> lines;
  SetLogSink([&](const std::string& line) { lines.push_back(line.substr(20)); });
  for (const auto& c : cases) Log(c.in);
  SetLogSink({});
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].want + "\n") << i;
}

TEST(LogTest, SecretsNeverReachALine) {
  SetSecrets({"sk-or-v1-0123abcd"});
  std::vector<std::string> lines;
  SetLogSink([&](const std::string& line) { lines.push_back(line.substr(20)); });
  Log("request failed: Bearer sk-or-v1-0123abcd\n");
  SetLogSink({});
  SetSecrets({});
  EXPECT_EQ(lines, std::vector<std::string>{"request failed: Bearer [redacted]\\n\n"});
}

TEST(LogTest, HeldBlocksNeverInterleave) {
  std::vector<std::string> lines;
  SetLogSink([&](const std::string& line) { lines.push_back(line.substr(20)); });
  {
    LogBlock outer(/*hold=*/true);
    Log("a1");
    std::thread([] {
      LogBlock inner(/*hold=*/true);
      Log("b1");
      Log("b2");
    }).join();
    Log("a2");
    EXPECT_EQ(lines, (std::vector<std::string>{"b1\n", "b2\n"}));
  }
  {
    LogBlock direct(/*hold=*/false);
    Log("c1");
    EXPECT_EQ(lines.back(), "c1\n");
  }
  Log("d");
  SetLogSink({});
  EXPECT_EQ(lines, (std::vector<std::string>{"b1\n", "b2\n", "a1\n", "a2\n", "c1\n", "d\n"}));
}

TEST(LogDeathTest, FatalWritesWhatTheBlockHeldFirst) {
  EXPECT_EXIT(
      {
        LogBlock block(/*hold=*/true);
        Log("held");
        Fatal("Error analyzing jobs: x");
      },
      testing::ExitedWithCode(1), " held\n.* Error analyzing jobs: x\n$");
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(Fatal("Error pinging db"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Error pinging db\n$");
}

TEST(LogDeathTest, FatalRunsTheHookOnceAfterItsLine) {
  // The hook logs, then fails itself: its Fatal must not run the hook again.
  EXPECT_EXIT(
      {
        SetBeforeFatal([] {
          Log("hook");
          Fatal("hook failed");
        });
        Fatal("Error pinging db");
      },
      testing::ExitedWithCode(1),
      "^[0-9/: ]{20}Error pinging db\n[0-9/: ]{20}hook\n[0-9/: ]{20}hook failed\n$");
}

}  // namespace
}  // namespace common
