#ifndef FITSWEEP_INTERNAL_DOMAIN_USAGE_H_
#define FITSWEEP_INTERNAL_DOMAIN_USAGE_H_

#include <cstdint>
#include <optional>

namespace domain {

// What chat requests cost, as the service reported it, summed over any
// number of them: one reply's, one posting's attempts, or a whole pass. A
// figure that no reply gave is unknown: the tokens when `reported` is 0, the
// cost when `costed` is 0, the cached tokens when `cacheReported` is 0.
struct Usage {
  long requests = 0;       // requests sent, answered or not
  long reported = 0;       // replies that carried a usage object
  long costed = 0;         // replies whose usage object carried a cost
  long cacheReported = 0;  // replies whose usage object counted cached prompt tokens
  // Replies whose usage object counted both prompt and completion tokens,
  // each a whole number from 0 up: fewer than `reported` leaves the sum of
  // tokens short by what the others spent.
  long tokenCounted = 0;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::int64_t totalTokens = 0;
  double cost = 0;  // in the service's currency (credits)
  // Of promptTokens, those the service served from its prompt cache
  // (`prompt_tokens_details.cached_tokens`).
  std::int64_t cachedTokens = 0;

  // The figures that some reply gave; none for an unknown one.
  std::optional<std::int64_t> ReportedPromptTokens() const {
    return reported > 0 ? std::optional(promptTokens) : std::nullopt;
  }
  std::optional<std::int64_t> ReportedCompletionTokens() const {
    return reported > 0 ? std::optional(completionTokens) : std::nullopt;
  }
  std::optional<double> ReportedCost() const {
    return costed > 0 ? std::optional(cost) : std::nullopt;
  }
  std::optional<std::int64_t> ReportedCachedTokens() const {
    return cacheReported > 0 ? std::optional(cachedTokens) : std::nullopt;
  }

  Usage& operator+=(const Usage& other) {
    requests += other.requests;
    reported += other.reported;
    costed += other.costed;
    cacheReported += other.cacheReported;
    tokenCounted += other.tokenCounted;
    promptTokens += other.promptTokens;
    completionTokens += other.completionTokens;
    totalTokens += other.totalTokens;
    cost += other.cost;
    cachedTokens += other.cachedTokens;
    return *this;
  }

  bool operator==(const Usage&) const = default;
};

}  // namespace domain

#endif  // FITSWEEP_INTERNAL_DOMAIN_USAGE_H_
