// The report as one JSON array.
#include <type_traits>

#include "common/json_writer.h"
#include "internal/report/cells.h"
#include "internal/report/render.h"

namespace report {
namespace {

// Writes only the array itself, so the caller must have written its key just before; an empty list
// gives an empty array, not null.
void writeList(common::json::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

// Builds one posting's object in a writer of its own and hands back the finished text. The set of
// keys and their order are the same for every entry, whatever its outcome; only the values turn
// null.
std::string entryObject(const ReportEntry& e) {
  const repo::Assessment& a = e.assessment;
  common::json::Writer w;
  w.BeginObject();
  w.Key("job_id").Int(a.jobID);
  w.Key("title").String(e.title);
  w.Key("company").String(e.company);
  w.Key("location").String(e.location);
  w.Key("job_link").String(e.jobLink);
  w.Key("assessed_at").String(FormatTime(a.assessedAt));
  w.Key("model").String(a.model);
  w.Key("outcome").String(a.Outcome());
  if (a.verdict) {
    const domain::JobAnalysisResult& v = *a.verdict;
    w.Key("recommendation").String(v.Recommendation);
    // An invalid score shows as none, its value in the error's note.
    if (ScoreValid(v)) {
      w.Key("confidence_score").Int(v.ConfidenceScore);
    } else {
      w.Key("confidence_score").Null();
    }
    w.Key("experience_match").String(v.ExperienceMatch);
    w.Key("summary").String(v.Summary);
    w.Key("matching_skills");
    writeList(w, v.MatchingSkills);
    w.Key("missing_skills");
    writeList(w, v.MissingSkills);
    w.Key("improvement_suggestions");
    writeList(w, v.ImprovementSuggestions);
  } else {
    // These are the seven keys of the branch above, so a key added there is needed here too. The
    // lists become null here, which tells "no verdict" apart from a verdict with an empty list.
    for (const char* key : {"recommendation", "confidence_score", "experience_match", "summary",
                            "matching_skills", "missing_skills", "improvement_suggestions"}) {
      w.Key(key).Null();
    }
  }
  // The type behind the optional picks the number format at compile time: cost goes out as a
  // double, token counts and ids as integers.
  const auto optional = [&w](const char* key, const auto& value) {
    w.Key(key);
    if (!value) {
      w.Null();
    } else if constexpr (std::is_floating_point_v<std::decay_t<decltype(*value)>>) {
      w.Double(*value);
    } else {
      w.Int(*value);
    }
  };
  optional("prompt_tokens", a.usage.ReportedPromptTokens());
  optional("completion_tokens", a.usage.ReportedCompletionTokens());
  optional("cost", a.usage.ReportedCost());
  w.Key("error");
  // There are three cases: without a verdict the stored error, with a valid score null, and
  // otherwise the note that explains the null confidence_score written above.
  if (!a.verdict) {
    w.String(a.error);
  } else if (ScoreValid(*a.verdict)) {
    w.Null();
  } else {
    w.String(InvalidScoreNote(*a.verdict));
  }
  optional("reused_from", a.reusedFrom);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string RenderJSON(const std::vector<ReportEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The separator goes before each object, so none trails the last: two entries give "[", a line
    // each with a comma between, then "]". No entries give "[]" on one line.
    out += i == 0 ? "\n" : ",\n";
    out += entryObject(entries[i]);
  }
  out += entries.empty() ? "]\n" : "\n]\n";
  return out;
}

}  // namespace report
