#ifndef FITSWEEP_INTERNAL_SERVICES_OPENROUTER_H_
#define FITSWEEP_INTERNAL_SERVICES_OPENROUTER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "infrastructure/response_format.h"
#include "internal/domain/domain.h"
#include "internal/services/account_stop.h"
#include "internal/services/request_pacer.h"
#include "internal/services/usage.h"
#include "internal/services/verdict.h"
#include "internal/services/wait_hooks.h"

namespace services {

// What the chat requests for one posting came to, beside the verdict.
struct AssessmentReport {
  int retries = 0;      // requests sent again after a failed one
  domain::Usage usage;  // every request for the posting
};

// Receives a verdict or an error, and what the chat requests came to.
using AssessmentDone =
    std::function<void(common::Result<JobAnalysisResult> verdict, AssessmentReport report)>;

// Assesses a posting against a CV. The seam through which the job analyzer
// obtains verdicts; tests replace it.
class FitAssessment {
 public:
  virtual ~FitAssessment() = default;

  // Starts assessing `jobDesc` for the candidate whose CV is `cv`; `done`
  // runs once with what AnalyzeJobDescription returns and its report, on
  // any thread, possibly before Assess returns. The lines logged on the way
  // go into the log block open on the calling thread (see
  // common::CurrentLogBlock). By default it runs AnalyzeJobDescription on
  // the calling thread.
  virtual void Assess(const std::string& cv, const domain::JobDescription& jobDesc,
                      AssessmentDone done) const;

  // A verdict on `jobDesc` for the candidate whose CV is `cv`, or an error;
  // the calling thread waits for it. `report`, when given, is filled on
  // success and on failure alike. Safe to call from several threads at once.
  virtual common::Result<JobAnalysisResult> AnalyzeJobDescription(
      const std::string& cv, const domain::JobDescription& jobDesc,
      AssessmentReport* report = nullptr) const = 0;

  // The bytes of the request that AnalyzeJobDescription sends for `cv` and
  // `jobDesc`, every time the same: what names an identical request. Empty
  // (the default) when there is no such request to name; nothing is then
  // reused for it.
  virtual std::string RequestBody(const std::string& /*cv*/,
                                  const domain::JobDescription& /*jobDesc*/) const {
    return {};
  }
};

// The whole exchange (connect, send, wait, read the body) must end within
// this.
inline constexpr std::chrono::seconds kChatTimeout{180};

// How the service asks for verdicts and copes with failed replies. The
// defaults send one request per posting, as plain as the service allows.
struct AssessmentOptions {
  // Requests sent again after a failure that may pass (see IsRetried),
  // with a back-off between them; 0 to 10.
  int maxRetries = 0;
  infrastructure::ResponseFormat responseFormat = infrastructure::ResponseFormat::kNone;
  // Accept a verdict wrapped in a Markdown code fence (see UnwrapCodeFence).
  bool acceptFencedJSON = false;
  // Spaces every request's start, retries included; null: no limit. Shared
  // by everything that sends requests in the run.
  std::shared_ptr<RequestPacer> pacer = nullptr;
  // Shared by everything that sends requests in the run: once a reply has
  // refused the account, no request starts; null: no
  // such stop. Every wait (the pacer's, a back-off) goes through it, so it
  // ends at once.
  std::shared_ptr<AccountStop> stop = nullptr;
  WaitHooks waits = RealWaitHooks();
  std::chrono::milliseconds timeout = kChatTimeout;
};

// The FitAssessment through an OpenAI-style chat-completions service. Its
// exchanges and waits run on the HTTPLoop, so assessments in flight hold no
// thread. It must outlive every assessment it started.
class OpenRouterService final : public FitAssessment {
 public:
  OpenRouterService(std::string model, std::string apiKey, std::string baseURL,
                    AssessmentOptions options = {})
      : model_(std::move(model)),
        apiKey_(std::move(apiKey)),
        baseURL_(std::move(baseURL)),
        options_(std::move(options)) {}

  // Errors: "failed to execute completion: <cause>",
  // "no response choices received from API",
  // "failed to parse JSON response: <cause>", where <cause> is the inner
  // error's text; with retries, the error of the last request. Before each
  // retry it logs "Retrying job <id> in <seconds>s (retry <k>/<max>):
  // <error>" and waits: the reply's Retry-After when it has one, else
  // 2^(k-1) seconds times a random factor from 0.5 to 1.0; at most 60 s.
  // A refusal of the account is never retried; its error is of kind
  // common::ErrorCode::kAccountRefused, and the posting should be left as it
  // is. It sets the options' stop, after which no request of the run is sent
  // (before its pacer slot, after it, or after a back-off): the error is
  // then the refusal's own, of the same kind.
  common::Result<JobAnalysisResult> AnalyzeJobDescription(
      const std::string& cv, const domain::JobDescription& jobDesc,
      AssessmentReport* report = nullptr) const override;

  // As AnalyzeJobDescription, without waiting: `done` runs on the thread
  // driving the HTTPLoop (on the calling thread when no request is sent).
  void Assess(const std::string& cv, const domain::JobDescription& jobDesc,
              AssessmentDone done) const override;

  // The model, both messages (the CV, the description and the criteria in
  // the prompt) and the response format, as ChatRequestBody writes them.
  std::string RequestBody(const std::string& cv,
                          const domain::JobDescription& jobDesc) const override;

 private:
  friend class Assessing;

  std::string model_;
  std::string apiKey_;
  std::string baseURL_;
  AssessmentOptions options_;
};

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_OPENROUTER_H_
