#include "internal/services/openrouter.h"

#include <chrono>

#include "common/json_reader.h"
#include "internal/services/chat.h"
#include "internal/services/json_fields.h"
#include "internal/services/prompt.h"

namespace services {
namespace {

using common::Error;
using common::json::Field;
namespace json = common::json;

// The whole exchange (connect, send, wait, read the body) must end within
// this.
constexpr std::chrono::seconds kChatTimeout{180};

// Decodes the model's answer: exactly one JSON value, an object (or null,
// which leaves the verdict empty) of the seven members asked for.
common::Result<JobAnalysisResult> decodeVerdict(std::string_view content) {
  auto doc = json::Parse(content);
  if (!doc) return common::Fail(doc.error());
  JobAnalysisResult r;
  const Field fields[] = {
      TextField("recommendation", &r.Recommendation),
      Int64Field("confidence_score", &r.ConfidenceScore),
      TextListField("matching_skills", &r.MatchingSkills),
      TextListField("missing_skills", &r.MissingSkills),
      TextField("experience_match", &r.ExperienceMatch),
      TextField("summary", &r.Summary),
      TextListField("improvement_suggestions", &r.ImprovementSuggestions),
  };
  if (common::Status s = json::DecodeObject(*doc, "JobAnalysisResult", fields);
      !s) {
    return common::Fail(s.error());
  }
  return r;
}

}  // namespace

common::Result<JobAnalysisResult> OpenRouterService::AnalyzeJobDescription(
    const std::string& cv, const domain::JobDescription& jobDesc) const {
  const ChatClient client{baseURL_, apiKey_, kChatTimeout};
  const std::vector<ChatMessage> messages = {
      {.Role = "system", .Content = std::string(kSystemMessage)},
      {.Role = "user",
       .Content = BuildUserPrompt(cv, jobDesc.Description, jobDesc.Criteria)},
  };

  auto reply = CompleteChat(client, model_, messages);
  if (!reply) {
    return common::Fail(
        Error::WrapText("failed to execute completion", reply.error()));
  }
  if (reply->Choices.empty()) {
    return common::Fail("no response choices received from API");
  }
  auto verdict = decodeVerdict(reply->Choices.front().Message.Content);
  if (!verdict) {
    return common::Fail(
        Error::WrapText("failed to parse JSON response", verdict.error()));
  }
  return verdict;
}

}  // namespace services
