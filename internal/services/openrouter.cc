#include "internal/services/openrouter.h"

#include <chrono>

#include "internal/services/chat.h"
#include "internal/services/prompt.h"
#include "internal/services/verdict.h"

namespace services {
namespace {

using common::Error;

// The whole exchange (connect, send, wait, read the body) must end within
// this.
constexpr std::chrono::seconds kChatTimeout{180};

}  // namespace

common::Result<JobAnalysisResult> OpenRouterService::AnalyzeJobDescription(
    const std::string& cv, const domain::JobDescription& jobDesc) const {
  const ChatClient client{baseURL_, apiKey_, kChatTimeout};
  const std::vector<ChatMessage> messages = {
      {.Role = "system", .Content = std::string(kSystemMessage)},
      {.Role = "user", .Content = BuildUserPrompt(cv, jobDesc.Description, jobDesc.Criteria)},
  };

  auto reply = CompleteChat(client, model_, messages);
  if (!reply) {
    return common::Fail(Error::Wrap("failed to execute completion", reply.error()));
  }
  if (reply->Choices.empty()) {
    return common::Fail("no response choices received from API");
  }
  auto verdict = DecodeVerdict(reply->Choices.front().Message.Content);
  if (!verdict) {
    return common::Fail(Error::Wrap("failed to parse JSON response", verdict.error()));
  }
  return verdict;
}

}  // namespace services
