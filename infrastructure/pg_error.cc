// The errors of the database handle: SQLSTATE to kind, and the text of the
// server's and the client's errors.
#include "infrastructure/pg_error.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "infrastructure/pg.h"

namespace infrastructure {
namespace {

// libpq's own messages run over several lines ("...: Connection
// refused\n\tIs the server running ...?\n"), yet each error ends up inside
// one log line: the lines are joined with "; ", without the blanks and tabs
// around them.
std::string OneLine(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  std::string line;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    part.remove_prefix(std::min(part.size(), part.find_first_not_of(kBlanks)));
    part = part.substr(0, part.find_last_not_of(kBlanks) + 1);
    if (!part.empty()) line.append(line.empty() ? "" : "; ").append(part);
    start = end + 1;
  }
  return line;
}

}  // namespace

std::string ConnErrorText(const PGconn* conn) {
  if (conn == nullptr) return "out of memory in the PostgreSQL client";
  return OneLine(PQerrorMessage(conn));
}

common::ErrorCode SQLStateCode(std::string_view sqlstate) {
  using common::ErrorCode;
  const std::string_view sqlClass = sqlstate.substr(0, 2);
  if (sqlstate == "42P01" || sqlstate == "42703" || sqlstate == "42883" || sqlstate == "3D000") {
    return ErrorCode::kNotFound;
  }
  if (sqlClass == "08" || sqlClass == "53" || sqlstate == "57P01" || sqlstate == "57P02" ||
      sqlstate == "57P03" || sqlstate == "40001" || sqlstate == "40P01") {
    return ErrorCode::kUnavailable;
  }
  if (sqlstate == "57014" || sqlstate == "55P03") return ErrorCode::kTimedOut;
  if (sqlClass == "42" || sqlClass == "22" || sqlClass == "23") return ErrorCode::kInvalid;
  return ErrorCode::kUnknown;
}

common::Error ResultError(const PGresult* result, const PGconn* conn) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary == nullptr) {
    const char* message = result ? PQresultErrorMessage(result) : "";
    return common::Error(common::ErrorCode::kUnavailable,
                         *message != '\0' ? OneLine(message) : ConnErrorText(conn));
  }
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string text = severity ? std::string(severity) + ": " : std::string();
  text += primary;
  if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
  return common::Error(SQLStateCode(code != nullptr ? code : ""), text);
}

}  // namespace infrastructure
