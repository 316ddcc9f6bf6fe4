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

constexpr std::string_view kHeader =
    "job_id,title,company,location,job_link,assessed_at,model,outcome,recommendation,"
    "confidence_score,experience_match,summary,matching_skills,missing_skills,"
    "improvement_suggestions,prompt_tokens,completion_tokens,cost,error\r\n";

void appendField(std::string& out, std::string_view field, bool last = false) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
  } else {
    out += '"';
    for (char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += last ? "\r\n" : ",";
}

template <class T>
std::string optionalNumber(const std::optional<T>& value) {
  if (!value) return "";
  if constexpr (std::is_floating_point_v<T>) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
  } else {
    return std::to_string(*value);
  }
}

}  // namespace

std::string RenderCSV(const std::vector<repo::ReportEntry>& entries) {
  std::string out(kHeader);
  for (const repo::ReportEntry& e : entries) {
    const repo::Assessment& a = e.assessment;
    const domain::JobAnalysisResult* v = a.verdict ? &*a.verdict : nullptr;
    appendField(out, std::to_string(a.jobID));
    appendField(out, e.title);
    appendField(out, e.company);
    appendField(out, e.location);
    appendField(out, e.jobLink);
    appendField(out, FormatTime(a.assessedAt));
    appendField(out, a.model);
    appendField(out, a.Outcome());
    appendField(out, v ? v->Recommendation : "");
    appendField(out, v ? std::to_string(v->ConfidenceScore) : "");
    appendField(out, v ? v->ExperienceMatch : "");
    appendField(out, v ? v->Summary : "");
    appendField(out, v ? JoinList(v->MatchingSkills) : "");
    appendField(out, v ? JoinList(v->MissingSkills) : "");
    appendField(out, v ? JoinList(v->ImprovementSuggestions) : "");
    appendField(out, optionalNumber(a.usage.ReportedPromptTokens()));
    appendField(out, optionalNumber(a.usage.ReportedCompletionTokens()));
    appendField(out, optionalNumber(a.usage.ReportedCost()));
    appendField(out, a.error, /*last=*/true);
  }
  return out;
}

}  // namespace report
