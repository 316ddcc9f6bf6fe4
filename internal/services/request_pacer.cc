/*
 * Hands out request starts one interval apart under a mutex; the waiting itself is left to the
 * caller.
 */
#include "internal/services/request_pacer.h"

#include <algorithm>

namespace services {

RequestPacer::RequestPacer(long perMinute, WaitHooks hooks)
    : interval_(std::chrono::nanoseconds(std::chrono::minutes(1)) / perMinute),
      hooks_(std::move(hooks)) {}

std::chrono::nanoseconds RequestPacer::Reserve() {
  std::lock_guard lock(mu_);
  const auto now = hooks_.now();
  // Idle time earns no credit: once next_ is past, the start is now.
  const auto start = started_ ? std::max(now, next_) : now;
  started_ = true;
  next_ = start + interval_;
  return start - now;
}

}  // namespace services
