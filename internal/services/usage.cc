/*
 * Adds up what chat requests used and renders the sum as text. Whether a cost or cached count is
 * shown depends on how many replies reported one, not on its amount, so a reported zero still
 * appears.
 */
#include "internal/services/usage.h"

#include <cstdio>

namespace services {

void AddRequest(domain::Usage* tally, const ChatReply* reply) {
  ++tally->requests;
  if (reply != nullptr) *tally += reply->Usage;
}

std::string FormatUsage(const domain::Usage& tally) {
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

std::string UsageOfVerdict(const domain::Usage& tally, bool reused) {
  // A reused verdict with an all-zero tally prints zero counts and cost=unknown.
  return tally.reported > 0 || reused ? FormatUsage(tally) : "not reported";
}

}  // namespace services
