#ifndef FITSWEEP_CRON_REQUEST_FLIGHTS_H_
#define FITSWEEP_CRON_REQUEST_FLIGHTS_H_

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace cron {

// Lets one posting at a time go ahead with a given request: a posting whose
// request is byte-identical to one in flight waits until that one's
// assessment is stored, then finds its verdict like any stored one. The
// wait lasts only as long as the other posting's chat exchange and writes,
// which are bounded themselves.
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

  // Waits while another Hold of `key` lives, then returns the one for this
  // caller. Safe from any thread.
  Hold Take(const std::string& key);

 private:
  void Release(const std::string& key);

  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string> held_;
};

}  // namespace cron

#endif  // FITSWEEP_CRON_REQUEST_FLIGHTS_H_
