#ifndef FITSWEEP_INTERNAL_SERVICES_HTTP_LOOP_H_
#define FITSWEEP_INTERNAL_SERVICES_HTTP_LOOP_H_

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace services {

// Runs every HTTP transfer of the process through one curl multi handle,
// and the timers that space requests out, on whichever thread is waiting
// for them: a thread that waits drives the loop (see Drive), one at a time,
// so a reply is taken in by the thread that goes on with it and no thread is
// kept just for the loop. Whatever the number of exchanges in flight, they
// share one epoll set of their sockets (each turn handles only the sockets
// that are ready) and one cache of open connections, TLS sessions and
// resolved names, so a later exchange with the same host skips the TCP and
// TLS handshakes.
//
// Callbacks run on the driving thread, one at a time; they may start
// further transfers and timers and call Notify, but must not Drive.
class HTTPLoop;

// Starts something with `start`, which is handed the function to call with
// its result (on any thread, at once or from a callback of `loop`), and
// drives `loop` until the result is there. Not from a callback.
template <typename T>
T AwaitOn(HTTPLoop& loop, const std::function<void(std::function<void(T)>)>& start);

class HTTPLoop {
 public:
  // Configures a lent easy handle (every option at its default) for one
  // transfer; anything but CURLE_OK ends the transfer at once with that
  // code.
  using SetUp = std::function<CURLcode(CURL* easy)>;
  // Runs once the transfer ended, with the handle it ran on and curl's
  // result; the handle is taken back (and reset) after it returns.
  using Done = std::function<void(CURL* easy, CURLcode result)>;

  // The process-wide loop.
  static HTTPLoop& Get();

  HTTPLoop();
  // Transfers and timers still pending are dropped; their callbacks never
  // run.
  ~HTTPLoop();
  HTTPLoop(const HTTPLoop&) = delete;
  HTTPLoop& operator=(const HTTPLoop&) = delete;

  // Runs one transfer, once a thread drives the loop. Safe from any thread.
  // When the loop could not be made, `done` runs at once with a null handle
  // and CURLE_FAILED_INIT.
  void Transfer(SetUp setUp, Done done);

  // Runs `then` on the driving thread once `wait` has passed (on its next
  // turn when `wait` is not positive). Safe from any thread.
  void After(std::chrono::nanoseconds wait, std::function<void()> then);

  // Drives the loop on the calling thread until `enough` holds, and returns
  // then; while another thread drives, waits instead, taking over when that
  // one stops. `enough` is checked with the loop's lock held, before every
  // sleep and after every Notify, so what it reads must change only before
  // a Notify. Not from a callback.
  void Drive(const std::function<bool()>& enough);

  // Tells the loop that what some `enough` reads may have changed: the
  // driver wakes and the waiters look again. Safe from any thread.
  void Notify();

  // Takes one turn without sleeping when no thread drives the loop: sends
  // what was queued and takes in the replies that came. Not from a
  // callback.
  void Pump();

 private:
  struct Pending {
    SetUp setUp;
    Done done;
  };

  using Clock = std::chrono::steady_clock;

  // Adds the transfers queued since the last turn to the multi handle.
  void addQueued(std::vector<Pending> queued);
  // Hands every finished transfer to its callback.
  void finishDone();
  // Runs the timers that are due; returns when the next one is.
  Clock::time_point runDueTimers();
  // One turn: takes in what was queued, runs what is due, sleeps (unless
  // `enough` already holds) until a socket is ready, a wake-up comes or the
  // next timer, and lets curl act on what is ready.
  void turn(const std::function<bool()>& enough);
  // Sleeps until a socket is ready, a wake-up comes or `until`, and lets
  // curl act on what is ready.
  void waitAndAct(Clock::time_point until);
  // Lets curl act on its own time-outs when they are due.
  void actOnCurlTimeout();
  // Wakes the driver when it sleeps; call with mu_ held.
  void wakeLocked();
  CURL* lend();

  // curl's callbacks: which sockets to watch for what, and when to call it
  // back by itself.
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);

  std::mutex mu_;
  std::condition_variable news_;  // a driver stopped, or Notify was called
  bool driving_ = false;          // a thread drives the loop
  bool sleeping_ = false;         // the driver sleeps, or is about to: a change must wake it
  std::vector<Pending> queued_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;

  // Touched by the driving thread only.
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  int epoll_ = -1;
  int wakeFd_ = -1;                           // an eventfd in the epoll set
  std::optional<Clock::time_point> curlDue_;  // when curl wants to be called back
  std::vector<CURL*> idle_;
  std::map<CURL*, Done> running_;
};

template <typename T>
T AwaitOn(HTTPLoop& loop, const std::function<void(std::function<void(T)>)>& start) {
  std::optional<T> result;
  std::atomic<bool> ended{false};
  // Once `ended` is set the caller may return: nothing of its frame is
  // touched after that.
  start([&result, &ended, loop = &loop](T value) {
    result.emplace(std::move(value));
    ended.store(true);
    loop->Notify();
  });
  loop.Drive([&ended] { return ended.load(); });
  return std::move(*result);
}

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_HTTP_LOOP_H_
