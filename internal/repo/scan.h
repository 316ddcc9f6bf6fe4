#ifndef FITSWEEP_INTERNAL_REPO_SCAN_H_
#define FITSWEEP_INTERNAL_REPO_SCAN_H_

// Conversions of one value of a text-format statement result. A failure
// names the column by its position (from 0) and its name, and says why:
//   column 1 "title": cannot convert NULL to text

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "internal/domain/domain.h"

namespace repo {

// Fails unless `result` has a column of each of `names`, so that a scan may
// find them with PQfnumber: `no column "<name>"` for the first one missing.
common::Status CheckColumns(const PGresult* result, std::span<const char* const> names);

// A signed 64-bit integer; NULL and any other text fail.
common::Result<std::int64_t> ScanInt64(const PGresult* result, int row, int column);

// None for NULL, otherwise as ScanInt64.
common::Result<std::optional<std::int64_t>> ScanOptionalInt64(const PGresult* result, int row,
                                                              int column);

// None for NULL, otherwise a number as the server writes it.
common::Result<std::optional<double>> ScanOptionalDouble(const PGresult* result, int row,
                                                         int column);

// None for NULL, otherwise the value's text, whatever its type.
std::optional<std::string> ScanOptionalText(const PGresult* result, int row, int column);

// The value's text, whatever its type; NULL fails.
common::Result<std::string> ScanText(const PGresult* result, int row, int column);

// Fails as ScanText does, without copying the text.
common::Status CheckText(const PGresult* result, int row, int column);

// Fails unless the column's type is one ScanTime converts: date, timestamp
// or timestamp with time zone, whatever the row.
common::Status CheckTimeColumn(const PGresult* result, int column);

// No time for NULL; the point in time of a date, timestamp or timestamp with
// time zone value. Infinity and values of any other type fail.
common::Result<std::optional<domain::Timestamp>> ScanTime(const PGresult* result, int row,
                                                          int column);

}  // namespace repo

#endif  // FITSWEEP_INTERNAL_REPO_SCAN_H_
