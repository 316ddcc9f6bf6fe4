#include "cmd/fitsweep/metrics.h"

#include <charconv>
#include <cmath>

#include "common/file.h"

namespace fitsweep {
namespace {

constexpr std::string_view kLastSuccess = "fitsweep_last_success_timestamp_seconds";

// The shortest text that reads back as `value`, without an exponent.
std::string Number(double value) {
  char buf[512];  // fixed notation of a large double is long
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Adds one gauge family: its HELP and TYPE lines, then one sample per
// label set ("" for none).
class Text {
 public:
  Text& Gauge(std::string_view name, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" gauge\n");
    name_ = name;
    return *this;
  }
  Text& Sample(double value, std::string_view labels = "") {
    out_.append(name_);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(Number(value)).append("\n");
    return *this;
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view name_;
};

}  // namespace

std::string FormatMetrics(const RunOutcome& run, double lastSuccess) {
  const cron::PassStats& s = run.stats;
  Text text;
  text.Gauge("fitsweep_last_run_timestamp_seconds", "Unix time at which the last run ended.")
      .Sample(std::floor(Seconds(run.end)));
  text.Gauge("fitsweep_last_run_success", "1 when the last run completed its pass, else 0.")
      .Sample(run.success ? 1 : 0);
  text.Gauge(kLastSuccess, "Unix time at which the last successful run ended (0: never).")
      .Sample(run.success ? std::floor(Seconds(run.end)) : lastSuccess);
  text.Gauge("fitsweep_last_run_duration_seconds", "How long the last run took.")
      .Sample(std::round(run.duration.count() * 1000) / 1000);
  text.Gauge("fitsweep_jobs_found", "Pending postings the last run read.").Sample(s.found);
  text.Gauge("fitsweep_jobs", "Postings of the last run by outcome.")
      .Sample(s.analyzed, R"(outcome="analyzed")")
      .Sample(s.errors, R"(outcome="error")")
      .Sample(s.updateFailed, R"(outcome="update_failed")")
      .Sample(s.skipped, R"(outcome="skipped")");
  text.Gauge("fitsweep_publish_failures", "Announcements of the last run that failed.")
      .Sample(s.publishFailures);
  text.Gauge("fitsweep_chat_retries", "Chat requests the last run sent again.")
      .Sample(s.chatRetries);
  text.Gauge("fitsweep_tokens", "Tokens the chat service reported for the last run.")
      .Sample(s.promptTokens, R"(kind="prompt")")
      .Sample(s.completionTokens, R"(kind="completion")");
  text.Gauge("fitsweep_cost", "Cost the chat service reported for the last run.").Sample(s.cost);
  return text.Take();
}

double LastSuccessIn(std::string_view metricsText) {
  while (!metricsText.empty()) {
    const std::size_t nl = metricsText.find('\n');
    std::string_view line = metricsText.substr(0, nl);
    metricsText.remove_prefix(nl == std::string_view::npos ? metricsText.size() : nl + 1);
    if (!line.starts_with(kLastSuccess) || !line.substr(kLastSuccess.size()).starts_with(' ')) {
      continue;
    }
    line.remove_prefix(kLastSuccess.size() + 1);
    double value = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec == std::errc() && end == line.data() + line.size() && std::isfinite(value)) {
      return value;
    }
  }
  return 0;
}

common::Status WriteMetricsFile(const std::string& path, const RunOutcome& run) {
  double lastSuccess = 0;
  if (!run.success) {
    if (auto previous = common::ReadFile(path)) lastSuccess = LastSuccessIn(*previous);
  }
  return common::ReplaceFile(path, FormatMetrics(run, lastSuccess), 0644);
}

}  // namespace fitsweep
