#ifndef FITSWEEP_INTERNAL_REPORT_FLAGS_H_
#define FITSWEEP_INTERNAL_REPORT_FLAGS_H_

// The flags of `fitsweep --report`.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "internal/report/query.h"

namespace report {

// How the report is written.
enum class Format { kText, kCSV, kJSON, kHTML };

struct Options {
  ReportFilter filter{};
  Format format = Format::kText;
};

// Reads the arguments that follow --report: --min-score N, --since
// DURATION, --all, --model NAME and --format text|csv|json|html, each value
// after a blank
// or an equals sign; a later flag replaces an earlier one. Errors name the
// flag: `--min-score: "x" is not a whole number`, `--since: "3x" is not a
// duration such as 30m, 12h or 7d`, `--format: "xml" is not one of text,
// csv, json, html`, `--since: a value is missing`, `unknown argument "--x"`.
common::Result<Options> ParseFlags(std::span<const std::string_view> args);

// What `fitsweep --evaluate` measures, and how it is written.
struct EvaluateOptions {
  std::string labelsPath{};  // the labels file; empty with `agreement`
  bool agreement = false;    // models against each other instead
  repo::VerdictFilter filter{};
  Format format = Format::kText;
};

// Reads the arguments that follow --evaluate: a labels file or
// --agreement (one of the two), and --since, --model and --format as
// ParseFlags has them. Errors as ParseFlags's, and "--evaluate needs a
// labels file (CSV with job_id and label) or --agreement".
common::Result<EvaluateOptions> ParseEvaluateFlags(std::span<const std::string_view> args);

// A duration written as a whole number and a unit, s, m, h, d or w (30m,
// 12h, 7d), in seconds; at most 100 years. Error: `"3x" is not a duration
// such as 30m, 12h or 7d`.
common::Result<std::int64_t> ParseDuration(std::string_view text);

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_FLAGS_H_
