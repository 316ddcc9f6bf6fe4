#ifndef FITSWEEP_CRON_PASS_STATS_H_
#define FITSWEEP_CRON_PASS_STATS_H_

#include <optional>

namespace cron {

// What one pass over the pending postings did, counted as it goes: the
// run's metrics are made from it. A counter that nothing fed stays zero.
struct PassStats {
  long found = 0;            // pending postings read at the start
  long analyzed = 0;         // status written as analyzed
  long errors = 0;           // status written as error
  long updateFailed = 0;     // the status write failed; the posting stays pending
  long skipped = 0;          // held by another run, or no longer pending
  long publishFailures = 0;  // announcements that failed (the status was still written)
  long chatRetries = 0;      // chat requests sent again after a failed one
  long promptTokens = 0;     // summed over every reply that reported usage
  long completionTokens = 0;
  double cost = 0;  // as the service reported it, summed
  // Only once a reply counted cached prompt tokens: how many, summed.
  std::optional<long> cachedTokens{};
  // Only with reuse on: postings whose stored verdict stood in for a request.
  std::optional<long> reused{};
  // Only with a budget: whether it stopped the pass.
  std::optional<bool> budgetReached{};
};

}  // namespace cron

#endif  // FITSWEEP_CRON_PASS_STATS_H_
