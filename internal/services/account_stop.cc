#include "internal/services/account_stop.h"

namespace services {

void AccountStop::Stop(const common::Error& why) {
  {
    std::lock_guard lock(mu_);
    if (!why_) why_ = why;
  }
  stopped_.notify_all();
}

std::optional<common::Error> AccountStop::Reason() const {
  std::lock_guard lock(mu_);
  return why_;
}

void AccountStop::Pause(std::chrono::nanoseconds wait) {
  std::unique_lock lock(mu_);
  stopped_.wait_for(lock, wait, [this] { return why_.has_value(); });
}

}  // namespace services
