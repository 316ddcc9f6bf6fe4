#ifndef FITSWEEP_INTERNAL_SERVICES_REQUEST_PACER_H_
#define FITSWEEP_INTERNAL_SERVICES_REQUEST_PACER_H_

#include <chrono>
#include <mutex>

#include "internal/services/wait_hooks.h"

namespace services {

// Spaces the starts of chat requests at least 60/N seconds apart, so that no
// more than N start in any minute and never in a burst. One pacer is shared
// by every request of the run: retries and every posting in flight.
class RequestPacer {
 public:
  // `perMinute` must be at least 1. Uses `hooks.now`.
  RequestPacer(long perMinute, WaitHooks hooks);

  // Takes the next start for a request and returns how long the caller
  // waits before starting it (zero: at once). Starts are taken in the order
  // of the calls. Safe from any thread.
  std::chrono::nanoseconds Reserve();

 private:
  const std::chrono::nanoseconds interval_;
  const WaitHooks hooks_;
  std::mutex mu_;
  bool started_ = false;                        // a start has been taken
  std::chrono::steady_clock::time_point next_;  // the earliest start of the next one
};

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_REQUEST_PACER_H_
