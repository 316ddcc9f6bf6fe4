#include "cron/idle_workers.h"

namespace cron {

void IdleWorkers::Sleep() { ++asleep_; }

void IdleWorkers::Woke() {
  --asleep_;
  // Workers are alike: whichever wakes first answers a call that is out,
  // and the one called, should it wake later, finds none left for it.
  if (called_ > 0) --called_;
}

bool IdleWorkers::Call() {
  if (!AnyUncalled()) return false;
  ++called_;
  return true;
}

}  // namespace cron
