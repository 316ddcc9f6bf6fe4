#include "cron/pass_queue.h"

#include <utility>

namespace cron {

PassQueue::PassQueue(std::size_t postings, std::size_t limit, const std::atomic<bool>* stopping)
    : postings_(postings), limit_(limit), stopping_(stopping) {}

bool PassQueue::canStart() const {
  return !*stopping_ && next_ < postings_ && inFlight_ < limit_;
}

bool PassQueue::over() const { return inFlight_ == 0 && (*stopping_ || next_ >= postings_); }

void PassQueue::Work(const std::function<void(std::size_t)>& start) {
  for (;;) {
    std::function<void()> step;
    std::size_t posting = 0;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return !steps_.empty() || canStart() || over(); });
      // A free place is filled first: the sooner a posting's chat request
      // goes out, the sooner its reply comes back.
      if (canStart()) {
        posting = next_++;
        ++inFlight_;
      } else if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      } else {
        return;
      }
    }
    if (step) {
      step();
    } else {
      start(posting);
    }
  }
}

void PassQueue::Post(std::function<void()> step) {
  {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  wake_.notify_one();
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
  if (over) wake_.notify_all();
}

}  // namespace cron
