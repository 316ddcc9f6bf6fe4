#include "internal/services/request_pacer.h"

#include <algorithm>

namespace services {

RequestPacer::RequestPacer(long perMinute, WaitHooks hooks)
    : interval_(std::chrono::nanoseconds(std::chrono::minutes(1)) / perMinute),
      hooks_(std::move(hooks)) {}

void RequestPacer::Acquire() {
  // The lock is held through the pause, so that a request's start is taken
  // only after the one before it has really started.
  std::lock_guard lock(mu_);
  auto now = hooks_.now();
  if (started_ && now < next_) {
    hooks_.pause(next_ - now);
    now = std::max(hooks_.now(), next_);
  }
  started_ = true;
  next_ = now + interval_;
}

}  // namespace services
