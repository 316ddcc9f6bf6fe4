/*
 * Turns single cells of a libpq result into C++ values, reporting bad data as an error rather than
 * throwing. The scanners test for NULL before they touch the text, because libpq returns an empty
 * string for a NULL cell and the two would otherwise look alike. Nothing is kept between calls,
 * and the result stays the caller's to clear.
 */
#include "internal/repo/scan.h"

#include <charconv>
#include <string_view>

#include "common/quote.h"
#include "internal/repo/pg_time.h"

namespace repo {
namespace {

// Type identifiers of PostgreSQL's built-in date/time types.
constexpr Oid kDateOID = 1082;
constexpr Oid kTimestampOID = 1114;
constexpr Oid kTimestampTZOID = 1184;

common::Error columnError(const PGresult* result, int column, const std::string& reason) {
  return common::Error("column " + std::to_string(column) + " " +
                       common::Quote(PQfname(result, column)) + ": " + reason);
}

// The view points into memory owned by `result`, so it must not outlive PQclear; scanners that
// return text copy it into a std::string first.
std::string_view cellText(const PGresult* result, int row, int column) {
  return std::string_view(PQgetvalue(result, row, column), PQgetlength(result, row, column));
}

}  // namespace

// PQfnumber gives -1 for an unknown name. It also folds unquoted names to lower case, so a
// mixed-case column matches only if its name is passed in double quotes.
common::Status CheckColumns(const PGresult* result, std::span<const char* const> names) {
  for (const char* name : names) {
    if (PQfnumber(result, name) < 0) return common::Fail("no column " + common::Quote(name));
  }
  return {};
}

common::Result<std::int64_t> ScanInt64(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) {
    return common::Fail(columnError(result, column, "cannot convert NULL to an integer"));
  }
  const std::string_view text = cellText(result, row, column);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: from_chars reports "12abc" as a success that stops after 12, and only
  // the end pointer shows the leftover. Empty text and 9223372036854775808, one past the maximum,
  // fail through `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return common::Fail(columnError(
        result, column, "cannot convert " + common::Quote(text) + " to a 64-bit integer"));
  }
  return value;
}

common::Result<std::optional<std::int64_t>> ScanOptionalInt64(const PGresult* result, int row,
                                                              int column) {
  if (PQgetisnull(result, row, column)) return std::nullopt;
  auto value = ScanInt64(result, row, column);
  if (!value) return common::Fail(value.error());
  return *value;
}

// from_chars ignores the locale, so the decimal point is always '.', and it also accepts NaN and
// Infinity; callers may therefore receive a non-finite number.
common::Result<std::optional<double>> ScanOptionalDouble(const PGresult* result, int row,
                                                         int column) {
  if (PQgetisnull(result, row, column)) return std::nullopt;
  const char* text = PQgetvalue(result, row, column);
  const char* end = text + PQgetlength(result, row, column);
  double value = 0;
  const auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || stop != end) {
    return common::Fail("column " + std::to_string(column) + " \"" + PQfname(result, column) +
                        "\": cannot convert " + text + " to a number");
  }
  return value;
}

std::optional<std::string> ScanOptionalText(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::nullopt;
  return std::string(cellText(result, row, column));
}

common::Result<std::string> ScanText(const PGresult* result, int row, int column) {
  if (auto checked = CheckText(result, row, column); !checked) {
    return common::Fail(checked.error());
  }
  return std::string(cellText(result, row, column));
}

common::Status CheckText(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) {
    return common::Fail(columnError(result, column, "cannot convert NULL to text"));
  }
  return {};
}

// Reads only column metadata, so it works on a result without rows and can reject a wrong type
// before any row is scanned.
common::Status CheckTimeColumn(const PGresult* result, int column) {
  switch (PQftype(result, column)) {
    case kDateOID:
    case kTimestampOID:
    case kTimestampTZOID:
      return {};
    default:
      return common::Fail(columnError(
          result, column,
          "cannot convert a value of type OID " + std::to_string(PQftype(result, column)) +
              " to a point in time (only date, timestamp and timestamp with "
              "time zone)"));
  }
}

common::Result<std::optional<domain::Timestamp>> ScanTime(const PGresult* result, int row,
                                                          int column) {
  // NULL returns before the type check, so a NULL cell yields no time even in a column of an
  // unsupported type.
  if (PQgetisnull(result, row, column)) return std::nullopt;
  if (auto typed = CheckTimeColumn(result, column); !typed) return common::Fail(typed.error());
  const Oid type = PQftype(result, column);
  // The check above leaves three possible types, which is why the last branch can only mean
  // timestamp with time zone; a type newly accepted there needs its own branch here.
  const TimeKind kind = type == kDateOID        ? TimeKind::kDate
                        : type == kTimestampOID ? TimeKind::kTimestamp
                                                : TimeKind::kTimestampTZ;
  auto time = ParsePgTime(cellText(result, row, column), kind);
  if (!time) return common::Fail(columnError(result, column, time.error().message()));
  return *time;
}

}  // namespace repo
