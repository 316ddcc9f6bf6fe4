#ifndef FITSWEEP_INTERNAL_SERVICES_HTTP_LOOP_H_
#define FITSWEEP_INTERNAL_SERVICES_HTTP_LOOP_H_

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace services {

// One thread that runs every HTTP transfer of the process through one curl
// multi handle, and the timers that space requests out. Whatever the number
// of exchanges in flight, they cost one thread, one epoll set of their
// sockets (each turn handles only the sockets that are ready) and one cache
// of open connections, TLS sessions and resolved names, so a later exchange
// with the same host skips the TCP and TLS handshakes.
//
// Callbacks run on the loop's thread, one at a time; they may start further
// transfers and timers but must not wait for one.
class HTTPLoop {
 public:
  // Configures a lent easy handle (every option at its default) for one
  // transfer; anything but CURLE_OK ends the transfer at once with that
  // code.
  using SetUp = std::function<CURLcode(CURL* easy)>;
  // Runs once the transfer ended, with the handle it ran on and curl's
  // result; the handle is taken back (and reset) after it returns.
  using Done = std::function<void(CURL* easy, CURLcode result)>;

  // The process-wide loop; its thread starts on first use.
  static HTTPLoop& Get();

  HTTPLoop();
  // Ends the thread; transfers and timers still pending are dropped, their
  // callbacks never run.
  ~HTTPLoop();
  HTTPLoop(const HTTPLoop&) = delete;
  HTTPLoop& operator=(const HTTPLoop&) = delete;

  // Runs one transfer. Safe from any thread. When the loop has no thread
  // (it could not be started), `done` runs at once with a null handle and
  // CURLE_FAILED_INIT.
  void Transfer(SetUp setUp, Done done);

  // Runs `then` on the loop's thread once `wait` has passed (on its next
  // turn when `wait` is not positive); at once when the loop has no thread.
  // Safe from any thread.
  void After(std::chrono::nanoseconds wait, std::function<void()> then);

 private:
  struct Pending {
    SetUp setUp;
    Done done;
  };

  using Clock = std::chrono::steady_clock;

  void run();
  // Adds the transfers queued since the last turn to the multi handle.
  void addQueued(std::vector<Pending> queued);
  // Hands every finished transfer to its callback.
  void finishDone();
  // Runs the timers that are due; returns when the next one is.
  Clock::time_point runDueTimers();
  // Sleeps until a socket is ready, a wake-up comes or `until`, and lets
  // curl act on what is ready.
  void waitAndAct(Clock::time_point until);
  // Wakes the loop when it sleeps; call with mu_ held.
  void wakeLocked();
  CURL* lend();

  // curl's callbacks: which sockets to watch for what, and when to call it
  // back by itself.
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);

  std::mutex mu_;
  bool quit_ = false;
  bool sleeping_ = false;  // the loop waits, or is about to: a change must wake it
  std::vector<Pending> queued_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;

  // Touched by the loop's thread only.
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  int epoll_ = -1;
  int wakeFd_ = -1;  // an eventfd in the epoll set
  std::optional<Clock::time_point> curlDue_;  // when curl wants to be called back
  std::vector<CURL*> idle_;
  std::map<CURL*, Done> running_;

  std::thread thread_;
};

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_HTTP_LOOP_H_
