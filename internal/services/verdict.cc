#include "internal/services/verdict.h"

#include "common/json_reader.h"
#include "internal/services/json_fields.h"

namespace services {

common::Result<JobAnalysisResult> DecodeVerdict(std::string_view content) {
  namespace json = common::json;
  auto doc = json::Parse(content);
  if (!doc) return common::Fail(doc.error());
  JobAnalysisResult r;
  const json::Field fields[] = {
      TextField("recommendation", &r.Recommendation),
      Int64Field("confidence_score", &r.ConfidenceScore),
      TextListField("matching_skills", &r.MatchingSkills),
      TextListField("missing_skills", &r.MissingSkills),
      TextField("experience_match", &r.ExperienceMatch),
      TextField("summary", &r.Summary),
      TextListField("improvement_suggestions", &r.ImprovementSuggestions),
  };
  if (common::Status s = json::DecodeObject(*doc, "JobAnalysisResult", fields); !s) {
    return common::Fail(s.error());
  }
  return r;
}

}  // namespace services
