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

RequestFlights::Hold RequestFlights::Take(const std::string& key) {
  std::unique_lock lock(mu_);
  released_.wait(lock, [&] { return !held_.contains(key); });
  held_.insert(key);
  return Hold(this, key);
}

void RequestFlights::Release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    held_.erase(key);
  }
  released_.notify_all();
}

}  // namespace cron
