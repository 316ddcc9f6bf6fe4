#include "internal/services/openrouter.h"

#include <cstdio>

#include "common/log.h"
#include "internal/services/chat.h"
#include "internal/services/prompt.h"
#include "internal/services/retry.h"
#include "internal/services/verdict.h"

namespace services {
namespace {

using common::Error;

// "2.5": a wait in seconds with one decimal.
std::string formatSeconds(std::chrono::nanoseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(wait).count());
  return text;
}

}  // namespace

common::Result<JobAnalysisResult> OpenRouterService::AnalyzeJobDescription(
    const std::string& cv, const domain::JobDescription& jobDesc, AssessmentReport* report) const {
  AssessmentReport unused;
  if (report == nullptr) report = &unused;
  *report = {};
  const ChatClient client{baseURL_, apiKey_, options_.timeout};
  const std::string body = RequestBody(cv, jobDesc);

  // A request held back once the account was refused fails with that
  // refusal, whose kind it keeps.
  const auto refused = [&]() -> std::optional<common::Error> {
    return options_.stop ? options_.stop->Reason() : std::nullopt;
  };
  for (int retry = 1;; ++retry) {
    if (auto why = refused()) return common::Fail(*why);
    if (options_.pacer) options_.pacer->Acquire();
    if (auto why = refused()) return common::Fail(*why);
    std::string retryAfterHeader;
    auto reply = SendChat(client, body, &retryAfterHeader);
    AddRequest(&report->usage, reply ? &*reply : nullptr);

    common::Result<JobAnalysisResult> verdict;
    if (!reply) {
      verdict = common::Fail(Error::Wrap("failed to execute completion", reply.error()));
    } else if (reply->Choices.empty()) {
      verdict =
          common::Fail(ReplyStatusCode(reply->status), "no response choices received from API");
    } else {
      const std::string_view content = reply->Choices.front().Message.Content;
      verdict = DecodeVerdict(options_.acceptFencedJSON ? UnwrapCodeFence(content) : content);
      if (!verdict) {
        verdict =
            common::Fail(Error(ReplyStatusCode(reply->status),
                               "failed to parse JSON response: " + verdict.error().message()));
      }
    }
    if (verdict) return verdict;

    if (verdict.error().code() == common::ErrorCode::kAccountRefused && options_.stop) {
      options_.stop->Stop(verdict.error());
    }
    if (retry > options_.maxRetries || !IsRetried(verdict.error())) return verdict;

    const auto retryAfter = ParseRetryAfter(retryAfterHeader, options_.waits.wallNow());
    const auto wait = RetryWait(retry, retryAfter ? 1.0 : options_.waits.jitter(), retryAfter);
    common::Log("Retrying job " + std::to_string(jobDesc.JobID) + " in " + formatSeconds(wait) +
                "s (retry " + std::to_string(retry) + "/" + std::to_string(options_.maxRetries) +
                "): " + verdict.error().message());
    ++report->retries;
    options_.waits.pause(wait);
  }
}

std::string OpenRouterService::RequestBody(const std::string& cv,
                                           const domain::JobDescription& jobDesc) const {
  // Built in place: a braced list would copy the prompt once more.
  std::vector<ChatMessage> messages(2);
  messages[0] = {.Role = "system", .Content = std::string(kSystemMessage)};
  messages[1] = {.Role = "user",
                 .Content = BuildUserPrompt(cv, jobDesc.Description, jobDesc.Criteria)};
  return ChatRequestBody(model_, messages, ResponseFormatJSON(options_.responseFormat));
}

}  // namespace services
