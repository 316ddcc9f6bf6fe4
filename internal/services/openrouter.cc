#include "internal/services/openrouter.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "common/log.h"
#include "internal/services/chat.h"
#include "internal/services/http_loop.h"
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

void FitAssessment::Assess(const std::string& cv, const domain::JobDescription& jobDesc,
                           AssessmentDone done) const {
  AssessmentReport report;
  auto verdict = AnalyzeJobDescription(cv, jobDesc, &report);
  done(std::move(verdict), report);
}

// One posting's requests, from the first to its verdict or its last failure.
// Each step runs when the one before it ended (on the thread driving the
// HTTPLoop, or at once); the timers and the exchange in flight keep it alive.
class Assessing : public std::enable_shared_from_this<Assessing> {
 public:
  Assessing(const OpenRouterService* service, std::string body, std::int64_t jobID,
            AssessmentDone done)
      : options_(service->options_),
        client_{service->baseURL_, service->apiKey_, options_.timeout},
        body_(std::move(body)),
        jobID_(jobID),
        done_(std::move(done)),
        block_(common::CurrentLogBlock()) {}

  // Takes a start from the pacer, waits for it, and sends the request.
  void Attempt() {
    common::UseLogBlock use(block_);
    if (auto why = refused()) return finish(common::Fail(*why));
    const auto wait = options_.pacer ? options_.pacer->Reserve() : std::chrono::nanoseconds::zero();
    if (wait <= std::chrono::nanoseconds::zero()) return send();
    waitThen(wait, [self = shared_from_this()] { self->send(); });
  }

 private:
  // A request held back once the account was refused fails with that
  // refusal, whose kind it keeps.
  std::optional<common::Error> refused() const {
    return options_.stop ? options_.stop->Reason() : std::nullopt;
  }

  void send() {
    common::UseLogBlock use(block_);
    if (auto why = refused()) return finish(common::Fail(*why));
    StartSendChat(
        client_, body_,
        [self = shared_from_this()](common::Result<ChatReply> reply, std::string retryAfter) {
          self->onReply(std::move(reply), retryAfter);
        });
  }

  void onReply(common::Result<ChatReply> reply, const std::string& retryAfterHeader) {
    common::UseLogBlock use(block_);
    AddRequest(&report_.usage, reply ? &*reply : nullptr);
    common::Result<JobAnalysisResult> verdict = verdictOf(reply);
    if (verdict) return finish(std::move(verdict));

    if (verdict.error().code() == common::ErrorCode::kAccountRefused && options_.stop) {
      options_.stop->Stop(verdict.error());
    }
    if (retry_ > options_.maxRetries || !IsRetried(verdict.error())) {
      return finish(std::move(verdict));
    }
    const auto retryAfter = ParseRetryAfter(retryAfterHeader, options_.waits.wallNow());
    const auto wait = RetryWait(retry_, retryAfter ? 1.0 : options_.waits.jitter(), retryAfter);
    common::Log("Retrying job " + std::to_string(jobID_) + " in " + formatSeconds(wait) +
                "s (retry " + std::to_string(retry_) + "/" + std::to_string(options_.maxRetries) +
                "): " + verdict.error().message());
    ++report_.retries;
    ++retry_;
    waitThen(wait, [self = shared_from_this()] { self->Attempt(); });
  }

  // The verdict a reply carries, or why it carries none.
  common::Result<JobAnalysisResult> verdictOf(const common::Result<ChatReply>& reply) const {
    if (!reply) return common::Fail(Error::Wrap("failed to execute completion", reply.error()));
    if (reply->Choices.empty()) {
      return common::Fail(ReplyStatusCode(reply->status), "no response choices received from API");
    }
    const std::string_view content = reply->Choices.front().Message.Content;
    auto verdict = DecodeVerdict(options_.acceptFencedJSON ? UnwrapCodeFence(content) : content);
    if (!verdict) {
      return common::Fail(Error(ReplyStatusCode(reply->status),
                                "failed to parse JSON response: " + verdict.error().message()));
    }
    return verdict;
  }

  // Waits through the stop when there is one, so that a refusal ends the
  // wait at once.
  void waitThen(std::chrono::nanoseconds wait, std::function<void()> then) {
    if (options_.stop) return options_.stop->After(options_.waits.after, wait, std::move(then));
    options_.waits.after(wait, std::move(then));
  }

  void finish(common::Result<JobAnalysisResult> verdict) { done_(std::move(verdict), report_); }

  const AssessmentOptions& options_;
  const ChatClient client_;
  const std::string body_;  // sent by every attempt; outlives each exchange
  const std::int64_t jobID_;
  AssessmentDone done_;
  common::LogBlock* block_;
  AssessmentReport report_;
  int retry_ = 1;  // the number of the next retry
};

void OpenRouterService::Assess(const std::string& cv, const domain::JobDescription& jobDesc,
                               AssessmentDone done) const {
  std::make_shared<Assessing>(this, RequestBody(cv, jobDesc), jobDesc.JobID, std::move(done))
      ->Attempt();
}

common::Result<JobAnalysisResult> OpenRouterService::AnalyzeJobDescription(
    const std::string& cv, const domain::JobDescription& jobDesc, AssessmentReport* report) const {
  using Ended = std::pair<common::Result<JobAnalysisResult>, AssessmentReport>;
  auto [verdict, got] = AwaitOn<Ended>(HTTPLoop::Get(), [&](std::function<void(Ended)> done) {
    Assess(cv, jobDesc,
           [done = std::move(done)](common::Result<JobAnalysisResult> v, AssessmentReport r) {
             done({std::move(v), r});
           });
  });
  if (report != nullptr) *report = got;
  return std::move(verdict);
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
