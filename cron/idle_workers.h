#ifndef FITSWEEP_CRON_IDLE_WORKERS_H_
#define FITSWEEP_CRON_IDLE_WORKERS_H_

#include <cstddef>

namespace cron {

// The workers of a pass asleep for want of work, and how many of them have
// been called to some and are not awake yet. A called worker counts as busy
// from the call on: two pieces of work that come before it wakes call two
// workers (or, once none is left to call, the loop's driver), never the same
// one twice. Not thread-safe: the owner's lock guards it.
class IdleWorkers {
 public:
  // A worker goes to sleep.
  void Sleep();

  // A worker woke: it answers one call that is out, if any (at the end
  // every worker wakes, called or not).
  void Woke();

  // Calls one sleeping worker that no call has reached yet; false when
  // there is none, and the work must find another taker.
  bool Call();

  // The workers called and not awake yet: each takes on one piece of work
  // once it is.
  std::size_t Called() const { return called_; }

  // Whether some sleeping worker has not been called.
  bool AnyUncalled() const { return asleep_ > called_; }

 private:
  std::size_t asleep_ = 0;  // called or not
  std::size_t called_ = 0;  // of those asleep
};

}  // namespace cron

#endif  // FITSWEEP_CRON_IDLE_WORKERS_H_
