#ifndef FITSWEEP_INTERNAL_SERVICES_ACCOUNT_STOP_H_
#define FITSWEEP_INTERNAL_SERVICES_ACCOUNT_STOP_H_

// Once the chat service has refused the account (a revoked or unpaid key),
// every further request would be refused too: the stop is shared by every
// request of the run, so that none starts after it and no wait for the rate
// limit or a back-off outlasts it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace services {

class AccountStop : public std::enable_shared_from_this<AccountStop> {
 public:
  // Marks the account as refused for the reason `why` (the refusal's
  // error) and ends every wait in progress (see After). A later Stop keeps the first
  // reason.
  void Stop(const common::Error& why);

  // The reason Stop was given, or none while the account is not refused.
  std::optional<common::Error> Reason() const;

  // Runs `then` once `wait` has passed, through `after` (the run's
  // WaitHooks::after), or once Stop is called, whichever comes first: once
  // either way. Stop runs it on the stopping thread. Safe from any thread;
  // the stop must be owned by a std::shared_ptr.
  void After(const std::function<void(std::chrono::nanoseconds, std::function<void()>)>& after,
             std::chrono::nanoseconds wait, std::function<void()> then);

 private:
  mutable std::mutex mu_;
  std::optional<common::Error> why_;
  // The waits in progress, by number; whichever of the timer and Stop takes
  // one out runs it.
  std::map<std::uint64_t, std::function<void()>> waiting_;
  std::uint64_t nextWait_ = 0;
};

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_ACCOUNT_STOP_H_
