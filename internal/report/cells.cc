/*
 * Turns timestamps, assessments, lists and raw text into the strings that a report's cells hold.
 * One range check on the score steers the score cell, the summary cell and the note on an invalid
 * score, so that they agree on which verdicts are invalid. The formula guard and the CSV quoting
 * are separate steps: a caller that needs both guards the text first, because the guard's quote
 * belongs inside the field's own quotes.
 */
#include "internal/report/cells.h"

#include <chrono>
#include <cstdio>

namespace report {
namespace {

// "YYYY-MM-DD<sep>HH:MM" and, with `seconds`, ":SS".
std::string formatUTC(domain::Timestamp when, char sep, bool seconds) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps times before 1970 right: one second before the epoch
  // gives 1969-12-31 and 23:59:59, where truncation would give 1970-01-01 and a negative time of
  // day.
  const auto day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss time(floor<std::chrono::seconds>(when - day));
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), sep,
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()));
  std::string out = text;
  if (seconds) {
    std::snprintf(text, sizeof text, ":%02d", static_cast<int>(time.seconds().count()));
    out += text;
  }
  return out;
}

}  // namespace

std::string FormatTime(domain::Timestamp when) { return formatUTC(when, 'T', true) + "Z"; }

std::string FormatShortTime(domain::Timestamp when) { return formatUTC(when, ' ', false); }

std::string RecommendationCell(const repo::Assessment& a) {
  return a.verdict ? a.verdict->Recommendation : "error";
}

bool ScoreValid(const domain::JobAnalysisResult& v) {
  return v.ConfidenceScore >= 0 && v.ConfidenceScore <= 100;
}

std::string InvalidScoreNote(const domain::JobAnalysisResult& v) {
  if (ScoreValid(v)) return "";
  return "invalid score " + std::to_string(v.ConfidenceScore) + " (outside 0-100)";
}

std::string ScoreCell(const repo::Assessment& a, std::string_view none) {
  if (!a.verdict) return std::string(none);
  return ScoreValid(*a.verdict) ? std::to_string(a.verdict->ConfidenceScore) : "n/a";
}

std::string SummaryCell(const repo::Assessment& a) {
  // A failed assessment has no verdict, so this test must come before the dereferences below.
  if (!a.verdict) return a.error;
  if (ScoreValid(*a.verdict)) return a.verdict->Summary;
  return InvalidScoreNote(*a.verdict) + ": " + a.verdict->Summary;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) joined.append(i == 0 ? "" : "; ").append(items[i]);
  return joined;
}

std::string GuardFormula(std::string_view text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    return "'" + std::string(text);
  }
  return std::string(text);
}

void AppendCSVField(std::string& out, std::string_view field, bool last) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
  } else {
    out += '"';
    for (char c : field) {
      // A quote inside a quoted field is doubled: say "hi" is written as "say ""hi""".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += last ? "\r\n" : ",";
}

}  // namespace report
