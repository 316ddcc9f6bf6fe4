#ifndef FITSWEEP_INTERNAL_SERVICES_ACCOUNT_STOP_H_
#define FITSWEEP_INTERNAL_SERVICES_ACCOUNT_STOP_H_

// Once the chat service has refused the account (a revoked or unpaid key),
// every further request would be refused too: the stop is shared by every
// request of the run, so that none starts after it and no wait for the rate
// limit or a back-off outlasts it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace services {

class AccountStop {
 public:
  // Marks the account as refused for the reason `why` (the refusal's
  // error) and ends every Pause in progress. A later Stop keeps the first
  // reason.
  void Stop(const common::Error& why);

  // The reason Stop was given, or none while the account is not refused.
  std::optional<common::Error> Reason() const;

  // Blocks for `wait`, or until Stop is called, whichever comes first. Meant
  // as the pause of the run's WaitHooks. Safe from any thread.
  void Pause(std::chrono::nanoseconds wait);

 private:
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  std::optional<common::Error> why_;
};

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_ACCOUNT_STOP_H_
