#ifndef FITSWEEP_INTERNAL_SERVICES_WAIT_HOOKS_H_
#define FITSWEEP_INTERNAL_SERVICES_WAIT_HOOKS_H_

#include <chrono>
#include <functional>

namespace services {

// The clocks, the timer and the randomness behind retries and the request
// rate limit, in one place so that tests can replace them and take no time.
struct WaitHooks {
  // A monotonic clock, for spacing requests.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The wall clock, for Retry-After values written as dates.
  std::function<std::chrono::system_clock::time_point()> wallNow;
  // Runs the function once the given time has passed, without holding up
  // the caller: the real one on the thread driving the HTTPLoop.
  std::function<void(std::chrono::nanoseconds, std::function<void()>)> after;
  // A random factor from 0.5 to 1.0 that spreads back-off waits.
  std::function<double()> jitter;
};

// The real clocks, the HTTPLoop's timers, and a random factor drawn per
// thread. Every
// hook is safe to call from any thread.
WaitHooks RealWaitHooks();

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_WAIT_HOOKS_H_
