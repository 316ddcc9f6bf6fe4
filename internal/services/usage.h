#ifndef FITSWEEP_INTERNAL_SERVICES_USAGE_H_
#define FITSWEEP_INTERNAL_SERVICES_USAGE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "internal/services/chat.h"

namespace services {

// Chat requests and the tokens and cost their replies reported, summed.
struct UsageTally {
  long requests = 0;       // requests sent, answered or not
  long reported = 0;       // replies that carried a usage object
  long costed = 0;         // replies whose usage object carried a cost
  long cacheReported = 0;  // replies whose usage object counted cached prompt tokens
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::int64_t totalTokens = 0;
  double cost = 0;
  std::int64_t cachedTokens = 0;  // of promptTokens, those served from a prompt cache

  // Counts one request sent, and what its reply reported when one was
  // decoded (`reply` null: none was).
  void AddRequest(const ChatReply* reply);

  UsageTally& operator+=(const UsageTally& other);
};

// "prompt_tokens=<n>, completion_tokens=<n>, total_tokens=<n>, cost=<x>":
// the cost with six digits after the point, or "unknown" when no reply
// reported one; ", cached_tokens=<n>" follows when a reply counted cached
// prompt tokens.
std::string FormatUsage(const UsageTally& tally);

// What the chat exchanges of one assessment cost, summed over every attempt,
// as the service reported it. A figure that no reply gave stays absent.
struct Usage {
  std::optional<std::int64_t> promptTokens{};
  std::optional<std::int64_t> completionTokens{};
  std::optional<double> cost{};  // in the service's currency (credits)
  std::optional<std::int64_t> cachedTokens{};

  bool operator==(const Usage&) const = default;
};

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_USAGE_H_
