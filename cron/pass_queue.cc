#include "cron/pass_queue.h"

#include <utility>

namespace cron {

PassQueue::PassQueue(std::size_t postings, std::size_t limit, const std::atomic<bool>* stopping,
                     services::HTTPLoop* loop)
    : postings_(postings), limit_(limit), stopping_(stopping), loop_(loop) {}

bool PassQueue::canStart() const { return !*stopping_ && next_ < postings_ && inFlight_ < limit_; }

bool PassQueue::over() const { return inFlight_ == 0 && (*stopping_ || next_ >= postings_); }

bool PassQueue::driverWanted() {
  std::lock_guard lock(mu_);
  const std::size_t work = steps_.size() + (canStart() ? 1 : 0);
  return over() || (work > idle_.Called() && !idle_.AnyUncalled());
}

void PassQueue::Work(const std::function<void(std::size_t)>& start) {
  for (;;) {
    std::function<void()> step;
    std::size_t posting = 0;
    bool drive = false;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        // A free place is filled first: the sooner a posting's chat request
        // goes out, the sooner its reply comes back.
        if (canStart()) {
          posting = next_++;
          ++inFlight_;
          break;
        }
        if (!steps_.empty()) {
          step = std::move(steps_.front());
          steps_.pop_front();
          break;
        }
        if (over()) return;
        if (!driving_) {
          driving_ = drive = true;
          break;
        }
        // Only a call or the end wakes a worker: a wake-up without one
        // would take work that a called worker is on its way to.
        idle_.Sleep();
        wake_.wait(lock, [this] { return idle_.Called() > 0 || over(); });
        idle_.Woke();
      }
    }
    if (drive) {
      loop_->Drive([this] { return driverWanted(); });
      std::lock_guard lock(mu_);
      driving_ = false;
      // The loop may still have exchanges in flight: a sleeping worker
      // drives it next.
      if (idle_.Call()) wake_.notify_one();
      continue;
    }
    if (step) {
      step();
    } else {
      start(posting);
    }
    // What the step queued goes out now, even while no worker is idle.
    loop_->Pump();
  }
}

void PassQueue::Post(std::function<void()> step) {
  bool called = false;
  {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
    // A worker called before is not up yet and takes other work: several
    // steps posted in one turn of the loop call as many workers, and the
    // driver takes what none is left for.
    called = idle_.Call();
  }
  if (called) {
    wake_.notify_one();
  } else {
    loop_->Notify();
  }
}

void PassQueue::Done() {
  bool over = false;
  {
    std::lock_guard lock(mu_);
    --inFlight_;
    over = this->over();
  }
  // At the end every worker leaves; otherwise the worker that ended the
  // posting starts the next one itself.
  if (over) {
    wake_.notify_all();
    loop_->Notify();
  }
}

}  // namespace cron
