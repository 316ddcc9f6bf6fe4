#ifndef FITSWEEP_INTERNAL_REPORT_CELLS_H_
#define FITSWEEP_INTERNAL_REPORT_CELLS_H_

// The values of a report's cells as text, shared by every format.

#include <string>
#include <string_view>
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

// Whether the verdict's score can be ranked: 0 to 100. A score outside is
// kept as stored, yet every format shows it as invalid, after every valid
// one.
bool ScoreValid(const domain::JobAnalysisResult& v);

// What marks a verdict whose score is invalid: "invalid score <score>
// (outside 0-100)"; empty for a valid one.
std::string InvalidScoreNote(const domain::JobAnalysisResult& v);

// What the score column of text and HTML shows: the verdict's score, "n/a"
// for an invalid one, or `none` for an assessment that failed.
std::string ScoreCell(const repo::Assessment& a, std::string_view none);

// What the summary column shows: the verdict's summary (after the note of an
// invalid score, "invalid score 999999 (outside 0-100): <summary>"), or the
// error text.
std::string SummaryCell(const repo::Assessment& a);

// The items of a list joined by "; ".
std::string JoinList(const std::vector<std::string>& items);

// A text cell that a spreadsheet would take for a formula (beginning with
// =, +, -, @, a tab or a carriage return) with a single quote before it.
std::string GuardFormula(std::string_view text);

// Appends `field` to a CSV record as RFC 4180 has it (quoted when it holds a
// comma, a double quote, CR or LF), then a comma, or CRLF when `last`.
void AppendCSVField(std::string& out, std::string_view field, bool last = false);

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_CELLS_H_
