#include "internal/services/verdict.h"

#include "common/json_fields.h"
#include "common/json_reader.h"

namespace services {

common::Result<JobAnalysisResult> DecodeVerdict(std::string_view content) {
  namespace json = common::json;
  auto doc = json::Parse(content);
  if (!doc) return common::Fail(doc.error());
  JobAnalysisResult r;
  const json::Field fields[] = {
      json::TextField("recommendation", &r.Recommendation),
      json::Int64Field("confidence_score", &r.ConfidenceScore),
      json::TextListField("matching_skills", &r.MatchingSkills),
      json::TextListField("missing_skills", &r.MissingSkills),
      json::TextField("experience_match", &r.ExperienceMatch),
      json::TextField("summary", &r.Summary),
      json::TextListField("improvement_suggestions", &r.ImprovementSuggestions),
  };
  if (common::Status s = json::DecodeObject(*doc, "JobAnalysisResult", fields); !s) {
    return common::Fail(s.error());
  }
  return r;
}

}  // namespace services
