#include "internal/services/openrouter.h"

#include <chrono>

#include "common/json_reader.h"
#include "internal/services/chat.h"
#include "internal/services/prompt.h"

namespace services {
namespace {

using common::Error;
using common::json::Field;
using common::json::Value;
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
      {"recommendation",
       [&r](const Value& v) {
         return json::DecodeString(v, &r.Recommendation);
       }},
      {"confidence_score",
       [&r](const Value& v) {
         return json::DecodeInt64(v, &r.ConfidenceScore);
       }},
      {"matching_skills",
       [&r](const Value& v) {
         return json::DecodeStringList(v, &r.MatchingSkills);
       }},
      {"missing_skills",
       [&r](const Value& v) {
         return json::DecodeStringList(v, &r.MissingSkills);
       }},
      {"experience_match",
       [&r](const Value& v) {
         return json::DecodeString(v, &r.ExperienceMatch);
       }},
      {"summary",
       [&r](const Value& v) { return json::DecodeString(v, &r.Summary); }},
      {"improvement_suggestions",
       [&r](const Value& v) {
         return json::DecodeStringList(v, &r.ImprovementSuggestions);
       }},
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
