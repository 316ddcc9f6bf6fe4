// The queue of a pass, run by worker threads over a real HTTP loop whose
// timers stand in for the chat replies: each posting's reply comes on the
// loop's driver and posts the step that ends it.
#include "cron/pass_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace cron {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* what;
  std::size_t postings;
  std::size_t limit;
  std::size_t workers;
  std::optional<std::size_t> stopAt = std::nullopt;  // the posting whose start or step stops the pass
  bool stopInStep = false;
  // How long the last reply takes: long enough for the workers without
  // work to fall asleep, so that only the end can wake them. Not a bound:
  // on a slow machine the case just tests less.
  std::chrono::milliseconds lastReplyAfter{0};
};

// What a pass did, seen from its postings.
struct Record {
  std::mutex mu;
  std::vector<std::size_t> started;
  std::size_t inFlight = 0;
  std::size_t most = 0;  // the most in flight at once
  std::size_t startedAfterStop = 0;
};

void RunPass(const Case& c, Record& record) {
  services::HTTPLoop loop;
  std::atomic<bool> stopping{false};
  PassQueue queue(c.postings, c.limit, &stopping, c.postings == 0 ? nullptr : &loop);
  const auto start = [&](std::size_t posting) {
    {
      std::lock_guard lock(record.mu);
      if (stopping) ++record.startedAfterStop;
      record.started.push_back(posting);
      record.most = std::max(record.most, ++record.inFlight);
    }
    if (c.stopAt == posting && !c.stopInStep) stopping = true;
    // The reply comes on whichever worker drives the loop.
    loop.After(posting + 1 == c.postings ? c.lastReplyAfter : 0ms, [&, posting] {
      queue.Post([&, posting] {
        if (c.stopAt == posting && c.stopInStep) stopping = true;
        {
          std::lock_guard lock(record.mu);
          --record.inFlight;
        }
        queue.Done();
      });
    });
  };
  std::vector<std::thread> workers;
  for (std::size_t k = 0; k < c.workers; ++k) {
    workers.emplace_back([&] { queue.Work(start); });
  }
  // Returns only once the end woke every worker.
  for (std::thread& worker : workers) worker.join();
}

TEST(PassQueueTest, StartsInOrderWithinTheLimitAndEndsEveryWorker) {
  const Case cases[] = {
      {"one at a time, one worker", 20, 1, 1},
      {"one at a time, more workers than places", 20, 1, 4},
      {"a few at a time, fewer workers than places", 40, 4, 2},
      {"a few at a time, more workers than places", 40, 4, 7},
      {"more places than postings", 3, 8, 4},
      {"no postings", 0, 4, 3},
      {"workers asleep at the end", 3, 1, 5, std::nullopt, false, 50ms},
      {"a stop from a step, one at a time", 20, 1, 3, 5, true},
      {"a stop from a start, one worker", 20, 4, 1, 6, false},
      {"a stop from a step, one worker", 20, 4, 1, 6, true},
      {"a stop from the first start", 20, 1, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record record;
    RunPass(c, record);
    // Each posting started once, in order, up to the stop if any.
    const std::size_t started = record.started.size();
    for (std::size_t i = 0; i < started; ++i) EXPECT_EQ(record.started[i], i);
    if (c.stopAt) {
      EXPECT_GT(started, *c.stopAt);
      EXPECT_LT(started, c.postings);
    } else {
      EXPECT_EQ(started, c.postings);
    }
    EXPECT_EQ(record.startedAfterStop, 0u);
    EXPECT_LE(record.most, c.limit);
    EXPECT_EQ(record.inFlight, 0u);  // none left behind by the workers' return
  }
}

}  // namespace
}  // namespace cron
