#include "internal/services/usage.h"

#include <cstdio>

namespace services {

void UsageTally::AddRequest(const ChatReply* reply) {
  ++requests;
  if (reply == nullptr || !reply->usageReported) return;
  UsageTally one{
      .reported = 1,
      .promptTokens = reply->Usage.PromptTokens,
      .completionTokens = reply->Usage.CompletionTokens,
      .totalTokens = reply->Usage.TotalTokens,
  };
  if (reply->Usage.costReported) {
    one.costed = 1;
    one.cost = reply->Usage.cost;
  }
  if (reply->Usage.cachedReported) {
    one.cacheReported = 1;
    one.cachedTokens = reply->Usage.cachedTokens;
  }
  *this += one;
}

UsageTally& UsageTally::operator+=(const UsageTally& other) {
  requests += other.requests;
  reported += other.reported;
  costed += other.costed;
  cacheReported += other.cacheReported;
  promptTokens += other.promptTokens;
  completionTokens += other.completionTokens;
  totalTokens += other.totalTokens;
  cost += other.cost;
  cachedTokens += other.cachedTokens;
  return *this;
}

std::string FormatUsage(const UsageTally& tally) {
  std::string cost = "unknown";
  if (tally.costed > 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", tally.cost);
    cost = text;
  }
  return "prompt_tokens=" + std::to_string(tally.promptTokens) +
         ", completion_tokens=" + std::to_string(tally.completionTokens) +
         ", total_tokens=" + std::to_string(tally.totalTokens) + ", cost=" + cost +
         (tally.cacheReported > 0 ? ", cached_tokens=" + std::to_string(tally.cachedTokens) : "");
}

}  // namespace services
