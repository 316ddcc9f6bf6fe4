/*
 * Passes each key from one Hold to the next: Take either claims a free key or parks its callback
 * in that key's queue, and the end of a Hold runs Release, which serves the oldest parked callback
 * or, with none waiting, erases the key.
 */
#include "cron/request_flights.h"

#include <utility>

namespace cron {

RequestFlights::Hold::Hold(Hold&& other) noexcept
    : flights_(std::exchange(other.flights_, nullptr)), key_(std::move(other.key_)) {}

RequestFlights::Hold& RequestFlights::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    flights_ = std::exchange(other.flights_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

RequestFlights::Hold::~Hold() { release(); }

void RequestFlights::Hold::release() {
  if (flights_ != nullptr) std::exchange(flights_, nullptr)->Release(key_);
}

void RequestFlights::Take(const std::string& key, std::function<void(Hold)> then) {
  {
    std::lock_guard lock(mu_);
    auto [it, free] = held_.try_emplace(key);
    if (!free) {
      it->second.push_back(std::move(then));
      return;
    }
  }
  // Runs with mu_ unlocked, because `then` may end its Hold before returning and Release locks mu_
  // again.
  then(Hold(this, key));
}

void RequestFlights::Release(const std::string& key) {
  std::function<void(Hold)> next;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    if (it->second.empty()) {
      held_.erase(it);
      return;
    }
    next = std::move(it->second.front());
    it->second.pop_front();
  }
  // Handed on without letting go: nobody can slip in between.
  next(Hold(this, key));
}

}  // namespace cron
