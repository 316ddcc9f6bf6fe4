/*
 * Pins the metrics text down to the character and checks how the time of the last success passes
 * from one run's file to the next. Outcome supplies a fixed run that the formatting tests adjust
 * before comparing the whole text or its ending. The file test writes three runs in turn to one
 * path, so each later write meets what the one before it left. The parsing test hands
 * LastSuccessIn short texts directly, without touching the disk.
 */
#include "cmd/fitsweep/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/file.h"

namespace fitsweep {
namespace {

using std::chrono::system_clock;

RunOutcome Outcome(bool success, long endSeconds) {
  RunOutcome run;
  run.success = success;
  // The extra 700 ms must not show: the expected text has 1760000000, so the end is cut to whole
  // seconds, where rounding would give 1760000001.
  run.end =
      system_clock::time_point(std::chrono::seconds(endSeconds)) + std::chrono::milliseconds(700);
  run.duration = std::chrono::milliseconds(2345);
  // The four outcomes add up to the postings found: 3 + 2 + 1 + 1 = 7. Fields not named here keep
  // their defaults, which the announcement test relies on.
  run.stats = {
      .found = 7,
      .analyzed = 3,
      .errors = 2,
      .updateFailed = 1,
      .skipped = 1,
      .publishFailures = 4,
      .chatRetries = 5,
      .usage = {.costed = 3, .promptTokens = 1200, .completionTokens = 340, .cost = 0.0125}};
  return run;
}

TEST(MetricsTest, FormatsEveryMetricWithHelpAndType) {
  // The earlier success time, 5, must appear nowhere, because a successful run reports its own
  // end. Comparing the whole text also fixes the order of the metrics and the number formats, such
  // as 2345 ms shown as 2.345.
  EXPECT_EQ(FormatMetrics(Outcome(true, 1760000000), 5),
            R"(# HELP fitsweep_last_run_timestamp_seconds Unix time at which the last run ended.
# TYPE fitsweep_last_run_timestamp_seconds gauge
fitsweep_last_run_timestamp_seconds 1760000000
# HELP fitsweep_last_run_success 1 when the last run completed its pass, else 0.
# TYPE fitsweep_last_run_success gauge
fitsweep_last_run_success 1
# HELP fitsweep_last_success_timestamp_seconds Unix time at which the last successful run ended (0: never).
# TYPE fitsweep_last_success_timestamp_seconds gauge
fitsweep_last_success_timestamp_seconds 1760000000
# HELP fitsweep_last_run_duration_seconds How long the last run took.
# TYPE fitsweep_last_run_duration_seconds gauge
fitsweep_last_run_duration_seconds 2.345
# HELP fitsweep_jobs_found Pending postings the last run read.
# TYPE fitsweep_jobs_found gauge
fitsweep_jobs_found 7
# HELP fitsweep_jobs Postings of the last run by outcome.
# TYPE fitsweep_jobs gauge
fitsweep_jobs{outcome="analyzed"} 3
fitsweep_jobs{outcome="error"} 2
fitsweep_jobs{outcome="update_failed"} 1
fitsweep_jobs{outcome="skipped"} 1
# HELP fitsweep_publish_failures Announcements of the last run that failed.
# TYPE fitsweep_publish_failures gauge
fitsweep_publish_failures 4
# HELP fitsweep_chat_retries Chat requests the last run sent again.
# TYPE fitsweep_chat_retries gauge
fitsweep_chat_retries 5
# HELP fitsweep_tokens Tokens the chat service reported for the last run.
# TYPE fitsweep_tokens gauge
fitsweep_tokens{kind="prompt"} 1200
fitsweep_tokens{kind="completion"} 340
# HELP fitsweep_cost Cost the chat service reported for the last run.
# TYPE fitsweep_cost gauge
fitsweep_cost 0.0125
)");
}

// The announcement figures follow the others only when they count.
TEST(MetricsTest, AnnouncementFiguresComeWithReliableAnnouncementsOrABlock) {
  const std::string plain = FormatMetrics(Outcome(true, 1760000000), 5);
  const std::string blockedHelp =
      "# HELP fitsweep_broker_blocked Times the broker blocked publishing in the last run.\n"
      "# TYPE fitsweep_broker_blocked gauge\n";
  RunOutcome blocked = Outcome(true, 1760000000);
  // A block count above zero is enough to bring out its metric, even though `announcing` stays
  // unset.
  blocked.stats.brokerBlocked = 2;
  EXPECT_EQ(FormatMetrics(blocked, 5), plain + blockedHelp + "fitsweep_broker_blocked 2\n");

  RunOutcome reliable = Outcome(true, 1760000000);
  reliable.stats.announcing = true;
  reliable.stats.announced = 6;
  reliable.stats.announcementsWaiting = 1;
  // With `announcing` set the block count is printed even at 0, ahead of the two announcement
  // figures.
  EXPECT_EQ(FormatMetrics(reliable, 5), plain + blockedHelp + R"(fitsweep_broker_blocked 0
# HELP fitsweep_announced Announcements the broker confirmed in the last run.
# TYPE fitsweep_announced gauge
fitsweep_announced 6
# HELP fitsweep_announcements_waiting Announcements still unconfirmed when the last run ended.
# TYPE fitsweep_announcements_waiting gauge
fitsweep_announcements_waiting 1
)");
}

TEST(MetricsTest, LeavesAnUnknownCostOut) {
  RunOutcome run = Outcome(true, 1760000000);
  run.stats.usage.cost = 0;
  run.stats.usage.costed = 0;
  const std::string text = FormatMetrics(run, 0);
  // The name would also match inside the # HELP and # TYPE lines, so this proves the whole group
  // is gone and not just its sample.
  EXPECT_EQ(text.find("fitsweep_cost"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("fitsweep_tokens{kind=\"completion\"} 340\n")) << text;
}

TEST(MetricsTest, FailedRunKeepsThePreviousSuccess) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("metrics-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "fitsweep.prom").string();

  // No file yet: never succeeded.
  ASSERT_TRUE(WriteMetricsFile(path, Outcome(false, 1760000000)));
  EXPECT_EQ(LastSuccessIn(*common::ReadFile(path)), 0);

  ASSERT_TRUE(WriteMetricsFile(path, Outcome(true, 1760003600)));
  // The order matters: this failed run has to take 1760003600 from the file that the successful
  // run just wrote.
  ASSERT_TRUE(WriteMetricsFile(path, Outcome(false, 1760007200)));
  const std::string text = *common::ReadFile(path);
  EXPECT_EQ(LastSuccessIn(text), 1760003600);
  // The leading line feed ties the match to the start of a line, so the # HELP and # TYPE lines
  // can't satisfy it.
  EXPECT_NE(text.find("\nfitsweep_last_run_success 0\n"), std::string::npos);
  EXPECT_NE(text.find("\nfitsweep_last_run_timestamp_seconds 1760007200\n"), std::string::npos);

  std::filesystem::remove_all(dir);
}

TEST(MetricsTest, ReadsTheLastSuccessOnlyFromItsOwnLine) {
  // The 12 in a # HELP line must be passed over, a value may end the text without a line feed, and
  // a longer name sharing the prefix doesn't count. Values that are no usable number, NaN
  // included, read as 0.
  const struct {
    std::string text;
    double want;
  } cases[] = {
      {"fitsweep_last_success_timestamp_seconds 1760003600\n", 1760003600},
      {"# HELP fitsweep_last_success_timestamp_seconds 12\nfitsweep_last_success_timestamp_seconds "
       "1.5e9",
       1.5e9},
      {"fitsweep_last_success_timestamp_seconds_other 99\n", 0},
      {"fitsweep_last_success_timestamp_seconds junk\n", 0},
      {"fitsweep_last_success_timestamp_seconds NaN\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LastSuccessIn(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace fitsweep
