// The report as RFC 4180 CSV.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/report/cells.h"
#include "internal/report/render.h"

namespace report {
namespace {

// The 20 names stand in the order in which RenderCSV appends its fields; a column added or moved
// in one place must be added or moved in the other.
constexpr std::string_view kHeader =
    "job_id,title,company,location,job_link,assessed_at,model,outcome,recommendation,"
    "confidence_score,experience_match,summary,matching_skills,missing_skills,"
    "improvement_suggestions,prompt_tokens,completion_tokens,cost,error,reused_from\r\n";

template <class T>
std::string optionalNumber(const std::optional<T>& value) {
  if (!value) return "";
  if constexpr (std::is_floating_point_v<T>) {
    char buffer[32];
    // to_chars ignores the locale, so the decimal sign stays a point, and it writes the shortest
    // digits that read back as the same value. For a double that is at most 24 characters, which
    // the buffer holds.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
  } else {
    return std::to_string(*value);
  }
}

}  // namespace

std::string RenderCSV(const std::vector<ReportEntry>& entries) {
  std::string out(kHeader);
  for (const ReportEntry& e : entries) {
    const repo::Assessment& a = e.assessment;
    const domain::JobAnalysisResult* v = a.verdict ? &*a.verdict : nullptr;
    // Text passes through the formula guard; numbers are appended directly, as a guard would turn
    // a negative one into text.
    const auto text = [&out](std::string_view field) { AppendCSVField(out, GuardFormula(field)); };
    AppendCSVField(out, std::to_string(a.jobID));
    text(e.title);
    text(e.company);
    text(e.location);
    text(e.jobLink);
    text(FormatTime(a.assessedAt));
    text(a.model);
    text(a.Outcome());
    text(v ? v->Recommendation : "");
    // An invalid score shows as none, its value in the error's note.
    AppendCSVField(out, v && ScoreValid(*v) ? std::to_string(v->ConfidenceScore) : "");
    text(v ? v->ExperienceMatch : "");
    text(v ? v->Summary : "");
    text(v ? JoinList(v->MatchingSkills) : "");
    text(v ? JoinList(v->MissingSkills) : "");
    text(v ? JoinList(v->ImprovementSuggestions) : "");
    AppendCSVField(out, optionalNumber(a.usage.ReportedPromptTokens()));
    AppendCSVField(out, optionalNumber(a.usage.ReportedCompletionTokens()));
    AppendCSVField(out, optionalNumber(a.usage.ReportedCost()));
    // The column has two sources: the note on an invalid score when there is a verdict, otherwise
    // the error of the failed assessment. A valid verdict leaves it empty.
    AppendCSVField(out, GuardFormula(v ? InvalidScoreNote(*v) : a.error));
    AppendCSVField(out, optionalNumber(a.reusedFrom), /*last=*/true);
  }
  return out;
}

}  // namespace report
