#ifndef FITSWEEP_CRON_REQUEST_FLIGHTS_H_
#define FITSWEEP_CRON_REQUEST_FLIGHTS_H_

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace cron {

// Lets one posting at a time go ahead with a given request: a posting whose
// request is byte-identical to one in flight waits until that one's
// assessment is stored, then finds its verdict like any stored one. The
// wait lasts only as long as the other posting's chat exchange and writes,
// which are bounded themselves, and holds no thread.
class RequestFlights {
 public:
  // Holds a request's key from Take until it ends (or is moved from).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

   private:
    friend class RequestFlights;
    Hold(RequestFlights* flights, std::string key) : flights_(flights), key_(std::move(key)) {}
    void release();

    RequestFlights* flights_ = nullptr;
    std::string key_;
  };

  // Runs `then` with the Hold of `key` once no other Hold of it lives: at
  // once on the calling thread when none does, otherwise on the thread that
  // ends the Hold before it. Takers of one key go in the order they came.
  // Safe from any thread.
  void Take(const std::string& key, std::function<void(Hold)> then);

 private:
  void Release(const std::string& key);

  std::mutex mu_;
  // The keys held, each with the takers waiting for it.
  std::map<std::string, std::deque<std::function<void(Hold)>>> held_;
};

}  // namespace cron

#endif  // FITSWEEP_CRON_REQUEST_FLIGHTS_H_
