#include "cmd/fitsweep/metrics.h"

#include <charconv>
#include <cmath>

#include "common/file.h"

namespace fitsweep {
namespace {

constexpr std::string_view kLastSuccess = "fitsweep_last_success_timestamp_seconds";

// The shortest text that reads back as `value`, without an exponent.
std::string number(double value) {
  char buf[512];  // fixed notation of a large double is long
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

double seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Adds one gauge family: its HELP and TYPE lines, then one sample per
// label set ("" for none).
class Text {
 public:
  Text& gauge(std::string_view name, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" gauge\n");
    name_ = name;
    return *this;
  }
  Text& sample(double value, std::string_view labels = "") {
    out_.append(name_);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(number(value)).append("\n");
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view name_;
};

}  // namespace

std::string FormatMetrics(const RunOutcome& run, double lastSuccess) {
  const cron::PassStats& s = run.stats;
  Text text;
  text.gauge("fitsweep_last_run_timestamp_seconds", "Unix time at which the last run ended.")
      .sample(std::floor(seconds(run.end)));
  text.gauge("fitsweep_last_run_success", "1 when the last run completed its pass, else 0.")
      .sample(run.success ? 1 : 0);
  text.gauge(kLastSuccess, "Unix time at which the last successful run ended (0: never).")
      .sample(run.success ? std::floor(seconds(run.end)) : lastSuccess);
  text.gauge("fitsweep_last_run_duration_seconds", "How long the last run took.")
      .sample(std::round(run.duration.count() * 1000) / 1000);
  text.gauge("fitsweep_jobs_found", "Pending postings the last run read.").sample(s.found);
  text.gauge("fitsweep_jobs", "Postings of the last run by outcome.")
      .sample(s.analyzed, R"(outcome="analyzed")")
      .sample(s.errors, R"(outcome="error")")
      .sample(s.updateFailed, R"(outcome="update_failed")")
      .sample(s.skipped, R"(outcome="skipped")");
  text.gauge("fitsweep_publish_failures", "Announcements of the last run that failed.")
      .sample(s.publishFailures);
  text.gauge("fitsweep_chat_retries", "Chat requests the last run sent again.")
      .sample(s.chatRetries);
  text.gauge("fitsweep_tokens", "Tokens the chat service reported for the last run.")
      .sample(s.usage.promptTokens, R"(kind="prompt")")
      .sample(s.usage.completionTokens, R"(kind="completion")");
  // The shadow models' share of the figures above, each under its name (a
  // model identifier needs no escaping: the settings allow no quote).
  for (const auto& [model, usage] : s.shadowUsage) {
    const std::string named = "model=\"" + model + "\",";
    text.sample(usage.promptTokens, named + R"(kind="prompt")")
        .sample(usage.completionTokens, named + R"(kind="completion")");
  }
  // An unknown cost is no cost of 0: the series is left out, as the usage
  // line says "cost=unknown".
  if (s.usage.costed > 0) {
    text.gauge("fitsweep_cost", "Cost the chat service reported for the last run.")
        .sample(s.usage.cost);
  }
  // These appear once what they count is on, or was reported.
  if (s.usage.cacheReported > 0) {
    text.gauge("fitsweep_cached_tokens",
               "Prompt tokens the chat service served from its cache in the last run.")
        .sample(static_cast<double>(s.usage.cachedTokens));
  }
  if (s.reused) {
    text.gauge("fitsweep_reused_assessments",
               "Postings of the last run that reused a stored verdict instead of a request.")
        .sample(static_cast<double>(*s.reused));
  }
  if (s.budgetReached) {
    text.gauge("fitsweep_budget_reached", "1 when the last run stopped at its budget, else 0.")
        .sample(*s.budgetReached ? 1 : 0);
  }
  // Without reliable announcements the file keeps its earlier form unless
  // the broker blocked.
  if (s.announcing || s.brokerBlocked > 0) {
    text.gauge("fitsweep_broker_blocked", "Times the broker blocked publishing in the last run.")
        .sample(s.brokerBlocked);
  }
  if (s.announcing) {
    text.gauge("fitsweep_announced", "Announcements the broker confirmed in the last run.")
        .sample(s.announced);
    text.gauge("fitsweep_announcements_waiting",
               "Announcements still unconfirmed when the last run ended.")
        .sample(s.announcementsWaiting);
  }
  return text.take();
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
