#ifndef FITSWEEP_INTERNAL_REPO_PG_TIME_H_
#define FITSWEEP_INTERNAL_REPO_PG_TIME_H_

#include <string_view>

#include "common/error.h"
#include "internal/domain/domain.h"

namespace repo {

// The kinds of date/time column that give a point in time.
enum class TimeKind {
  kDate,         // midnight UTC of that day
  kTimestamp,    // the wall-clock time read as UTC
  kTimestampTZ,  // the instant itself; the offset in the text is applied
};

// Parses a value as PostgreSQL writes it in text form under DateStyle ISO:
// "2024-01-02", "2024-01-02 03:04:05.123456", "2024-01-02 03:04:05+05:45",
// offsets with seconds, years beyond 9999 and a trailing " BC" included.
// Since a timestamptz carries its offset, the result doesn't depend on the
// session's TimeZone. Fails on "infinity" and "-infinity", on any other text
// and on instants beyond the microsecond range of domain::Timestamp.
common::Result<domain::Timestamp> ParsePgTime(std::string_view text, TimeKind kind);

}  // namespace repo

#endif  // FITSWEEP_INTERNAL_REPO_PG_TIME_H_
