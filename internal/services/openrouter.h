#ifndef FITSWEEP_INTERNAL_SERVICES_OPENROUTER_H_
#define FITSWEEP_INTERNAL_SERVICES_OPENROUTER_H_

#include <string>

#include "common/error.h"
#include "internal/domain/domain.h"
#include "internal/services/verdict.h"

namespace services {

// Assesses a posting against a CV. The seam through which the job analyzer
// obtains verdicts; tests replace it.
class FitAssessment {
 public:
  virtual ~FitAssessment() = default;

  // A verdict on `jobDesc` for the candidate whose CV is `cv`, or an error.
  virtual common::Result<JobAnalysisResult> AnalyzeJobDescription(
      const std::string& cv, const domain::JobDescription& jobDesc) const = 0;
};

// The FitAssessment through an OpenAI-style chat-completions service.
class OpenRouterService final : public FitAssessment {
 public:
  OpenRouterService(std::string model, std::string apiKey, std::string baseURL)
      : model_(std::move(model)), apiKey_(std::move(apiKey)), baseURL_(std::move(baseURL)) {}

  // Errors: "failed to execute completion: <cause>",
  // "no response choices received from API",
  // "failed to parse JSON response: <cause>", where <cause> is the inner
  // error's text.
  common::Result<JobAnalysisResult> AnalyzeJobDescription(
      const std::string& cv, const domain::JobDescription& jobDesc) const override;

 private:
  std::string model_;
  std::string apiKey_;
  std::string baseURL_;
};

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_OPENROUTER_H_
