#ifndef FITSWEEP_INTERNAL_REPORT_QUERY_H_
#define FITSWEEP_INTERNAL_REPORT_QUERY_H_

// What the report shows: the latest assessment of each posting, read from
// job_assessments with the posting's row of jobs beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "infrastructure/db.h"
#include "internal/repo/assessment.h"

namespace report {

// The latest assessment of one posting with what the report shows of the
// posting; the posting's fields are empty when its row is gone or NULL.
struct ReportEntry {
  repo::Assessment assessment{};
  std::string title{};
  std::string company{};
  std::string location{};
  std::string jobLink{};

  bool operator==(const ReportEntry&) const = default;
};

// Which postings the report shows, by their latest assessment.
struct ReportFilter {
  std::int64_t minScore = 0;  // analyzed with at least this score
  // Only assessments made within this many seconds before now; none: all.
  std::optional<std::int64_t> withinSeconds{};
  // Also do_not_apply (any recommendation other than "apply") and errors;
  // an error has no score, so it shows only when minScore is 0 or less.
  bool all = false;
  // Only this model's assessments: the latest of each posting among the
  // rows of that model, a shadow's included; empty: the latest of each
  // posting among the rows that are not a shadow's, whatever their model.
  std::string model{};
};

// The latest assessment of each posting that `filter` lets through, read
// from `db`, best first: by score from highest (errors last), then the
// newest, then by posting id. The latest of a posting is the one assessed
// last; rows of one moment are told apart by their order of storing.
// Errors: the database's own, or a value that doesn't convert, naming its
// column.
common::Result<std::vector<ReportEntry>> LatestAssessments(infrastructure::DB& db,
                                                           const ReportFilter& filter);

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_QUERY_H_
