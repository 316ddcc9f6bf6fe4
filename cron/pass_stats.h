#ifndef FITSWEEP_CRON_PASS_STATS_H_
#define FITSWEEP_CRON_PASS_STATS_H_

#include <map>
#include <optional>
#include <string>

#include "internal/domain/usage.h"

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
  domain::Usage usage{};     // every chat request of the pass
  // The shadow models' share of `usage`, by model.
  std::map<std::string, domain::Usage> shadowUsage{};
  // Only with reuse on: postings whose stored verdict stood in for a request.
  std::optional<long> reused{};
  // Only with a budget: whether it stopped the pass.
  std::optional<bool> budgetReached{};
  long brokerBlocked = 0;    // times the broker blocked publishing
  // With reliable announcements (FITSWEEP_RELIABLE_ANNOUNCE):
  bool announcing = false;        // on: the two figures below count
  long announced = 0;             // confirmed by the broker, earlier runs' included
  long announcementsWaiting = 0;  // queued and not confirmed when the pass ended
};

}  // namespace cron

#endif  // FITSWEEP_CRON_PASS_STATS_H_
