/*
 * Keeps delayed continuations in a mutex-guarded map, so that a refusal can run them early and a
 * late timer finds its entry gone.
 */
#include "internal/services/account_stop.h"

#include <memory>
#include <utility>

namespace services {

void AccountStop::Stop(const common::Error& why) {
  std::map<std::uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard lock(mu_);
    if (!why_) why_ = why;
    waiting.swap(waiting_);
  }
  // Run after the lock is released: a continuation may call After or Reason, which take the same
  // non-recursive mutex.
  for (auto& [id, then] : waiting) then();
}

std::optional<common::Error> AccountStop::Reason() const {
  std::lock_guard lock(mu_);
  return why_;
}

void AccountStop::After(
    const std::function<void(std::chrono::nanoseconds, std::function<void()>)>& after,
    std::chrono::nanoseconds wait, std::function<void()> then) {
  std::uint64_t id = 0;
  {
    std::unique_lock lock(mu_);
    // Stop has already emptied the map, so an entry added now would sit out its full wait.
    if (why_) {
      lock.unlock();
      return then();
    }
    id = nextWait_++;
    waiting_.emplace(id, std::move(then));
  }
  // The timer may outlive the stop: a wait that Stop ended is not kept
  // waiting for.
  after(wait, [weak = weak_from_this(), id] {
    const std::shared_ptr<AccountStop> self = weak.lock();
    // The map went with the object, so this continuation is dropped without running.
    if (self == nullptr) return;
    std::function<void()> due;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->waiting_.find(id);
      if (it == self->waiting_.end()) return;  // Stop ran it already
      due = std::move(it->second);
      self->waiting_.erase(it);
    }
    due();
  });
}

}  // namespace services
