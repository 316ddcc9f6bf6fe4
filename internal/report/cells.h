#ifndef FITSWEEP_INTERNAL_REPORT_CELLS_H_
#define FITSWEEP_INTERNAL_REPORT_CELLS_H_

// The values of a report's cells as text, shared by every format.

#include <string>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/repo/assessment.h"

namespace report {

// `when` in UTC as ISO 8601 to the second: "2025-10-11T08:56:45Z".
std::string FormatTime(domain::Timestamp when);

// `when` in UTC to the minute, for reading: "2025-10-11 08:56".
std::string FormatShortTime(domain::Timestamp when);

// What the recommendation column shows: the verdict's recommendation, or
// "error" for an assessment that failed.
std::string RecommendationCell(const repo::Assessment& a);

// What the summary column shows: the verdict's summary, or the error text.
std::string SummaryCell(const repo::Assessment& a);

// The items of a list joined by "; ".
std::string JoinList(const std::vector<std::string>& items);

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_CELLS_H_
