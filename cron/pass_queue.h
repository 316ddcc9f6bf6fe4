#ifndef FITSWEEP_CRON_PASS_QUEUE_H_
#define FITSWEEP_CRON_PASS_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "cron/idle_workers.h"
#include "internal/services/http_loop.h"

namespace cron {

// The work of one pass, shared by its worker threads: the postings to
// start, in order, with at most `limit` of them in flight at once, and the
// steps of those in flight. A posting in flight between two steps (while
// its chat exchange runs) holds no worker, so a few workers serve many
// postings in flight. A worker with nothing to do drives the loop of the
// chat exchanges (one at a time; the others sleep), so the reply that ends
// a wait is mostly taken in by the worker that goes on with it.
class PassQueue {
 public:
  // `postings` postings are started by number, 0 first; none starts once
  // `*stopping` is true. `limit` must be at least 1. Idle workers drive
  // `loop`, which may be null only when there are no postings.
  PassQueue(std::size_t postings, std::size_t limit, const std::atomic<bool>* stopping,
            services::HTTPLoop* loop);

  // Works on the calling thread until the pass is over: starts the next
  // posting with `start` while there is room for it, and otherwise runs the
  // steps posted, first come first served; returns once no posting is in
  // flight and none is left to start. Every worker thread of the pass calls
  // it.
  void Work(const std::function<void(std::size_t posting)>& start);

  // Queues a step of a posting in flight and calls a sleeping worker to it,
  // one that no other step has called; with none left, the loop's driver
  // stops to take it. Safe from any thread.
  void Post(std::function<void()> step);

  // Ends a posting that `start` started: it no longer counts as in flight.
  // Call exactly once per posting, from its last step (or from `start`),
  // on the worker that runs it: that worker fills the place itself.
  void Done();

 private:
  bool canStart() const;
  bool over() const;
  // Whether the worker that drives the loop should stop and take on work:
  // when there is more than the workers called will take and none is left
  // to call, or at the end.
  bool driverWanted();

  const std::size_t postings_;
  const std::size_t limit_;
  const std::atomic<bool>* stopping_;
  services::HTTPLoop* loop_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> steps_;
  std::size_t next_ = 0;      // the next posting to start
  std::size_t inFlight_ = 0;  // started and not yet done
  bool driving_ = false;      // a worker drives the loop
  IdleWorkers idle_;          // the workers asleep on wake_
};

}  // namespace cron

#endif  // FITSWEEP_CRON_PASS_QUEUE_H_
