#include "internal/services/curl.h"

#include <array>
#include <mutex>
#include <vector>

namespace services {
namespace {

// The process-wide share handle. libcurl calls the lock functions around
// every use of the shared data, which keeps it sound while the analyzer's
// workers run exchanges on several threads at once.
class CurlShare {
 public:
  CurlShare() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~CurlShare() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// As many connections as postings can be in flight (FITSWEEP_CONCURRENCY's
// largest value).
constexpr long kMaxKeptConnections = 256;

// Replies larger than this are read in more steps.
constexpr long kReceiveBufferBytes = 4096;

// The share handle and the easy handles given back, ready to lend again.
class Transport {
 public:
  ~Transport() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  CURL* take() {
    CURL* h = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        h = idle_.back();
        idle_.pop_back();
      }
    }
    if (h != nullptr) {
      curl_easy_reset(h);  // keeps the handle's caches, drops every option
    } else if ((h = curl_easy_init()) == nullptr) {
      return nullptr;
    }
    if (share_.get() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    // The shared cache keeps only a handful of idle connections by default,
    // so with many exchanges in flight nearly every one would open (and, on
    // https, handshake) a connection of its own. Keep one per exchange that
    // can be in flight.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxKeptConnections);
    // Every exchange in flight holds a receive buffer; libcurl's 16 KiB
    // default is several times a verdict's reply.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    return h;
  }

  void give(CURL* h) {
    std::lock_guard lock(mu_);
    idle_.push_back(h);
  }

 private:
  CurlShare share_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

Transport& theTransport() {
  static Transport transport;
  return transport;
}

}  // namespace

void PooledCurlEasyDeleter::operator()(CURL* h) const { theTransport().give(h); }

PooledCurlEasy AcquireCurlEasy() { return PooledCurlEasy(theTransport().take()); }

}  // namespace services
