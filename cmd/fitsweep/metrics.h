#ifndef FITSWEEP_CMD_FITSWEEP_METRICS_H_
#define FITSWEEP_CMD_FITSWEEP_METRICS_H_

// The run's metrics for a scheduler's monitoring: a file in the Prometheus
// text format, as node-exporter's textfile collector reads it.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "cron/pass_stats.h"

namespace fitsweep {

// How one run ended.
struct RunOutcome {
  bool success = false;
  std::chrono::system_clock::time_point end;
  std::chrono::duration<double> duration{0};
  cron::PassStats stats;  // all zero when no pass began
};

// The metrics text of `run`, each metric with its # HELP and # TYPE lines;
// fitsweep_cost only when some reply reported a cost.
// `lastSuccess` (Unix seconds, 0 for never) is the last success before this
// run; a successful run reports its own end instead.
std::string FormatMetrics(const RunOutcome& run, double lastSuccess);

// The value of fitsweep_last_success_timestamp_seconds in a metrics text
// written earlier, or 0 when it holds none.
double LastSuccessIn(std::string_view metricsText);

// Replaces the file at `path` with the metrics of `run`, in one step, world
// readable. A failed run keeps the last success time of the file it
// replaces. Errors: those of common::ReplaceFile.
common::Status WriteMetricsFile(const std::string& path, const RunOutcome& run);

}  // namespace fitsweep

#endif  // FITSWEEP_CMD_FITSWEEP_METRICS_H_
