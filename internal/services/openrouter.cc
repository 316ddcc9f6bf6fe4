// Placeholder until the chat-completions exchange lands.
#include "internal/services/openrouter.h"

namespace services {

common::Result<JobAnalysisResult> OpenRouterService::AnalyzeJobDescription(
    const std::string&, const domain::JobDescription&) const {
  return common::Fail("failed to execute completion: no HTTP client built in");
}

}  // namespace services
