// The idle workers of a pass: each piece of work that comes while workers
// sleep calls one of its own, so a step never waits for a worker already
// called for another.
#include "cron/idle_workers.h"

#include <gtest/gtest.h>

#include <string>

namespace cron {
namespace {

TEST(IdleWorkersTest, EachCallReachesAWorkerOfItsOwn) {
  // ops: S a worker sleeps, W one wakes, C a call; calls: what each C gave
  // (+ a worker called, - none left); called: workers called, not yet up.
  struct Case {
    const char* what;
    std::string ops;
    std::string calls;
    std::size_t called;
  } cases[] = {
      {"one asleep, two steps in one turn", "SCC", "+-", 1},
      {"two asleep, three steps in one turn", "SSCCC", "++-", 2},
      {"nobody asleep", "C", "-", 0},
      {"a called worker that woke is busy", "SCWC", "+-", 0},
      {"a worker back asleep can be called again", "SCWSC", "++", 1},
      {"one woken uncalled leaves the other to call", "SSWCC", "+-", 1},
      {"whoever wakes first answers the call", "SSCW", "+", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdleWorkers idle;
    std::string calls;
    for (char op : c.ops) {
      if (op == 'S') idle.Sleep();
      if (op == 'W') idle.Woke();
      if (op == 'C') calls += idle.Call() ? '+' : '-';
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(idle.Called(), c.called);
  }
}

}  // namespace
}  // namespace cron
