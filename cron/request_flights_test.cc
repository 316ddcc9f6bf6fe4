// Postings with identical requests go one after another: the holds of a key
// are handed on in the order they were asked for, keys apart never wait for
// each other, and a hold lets go of its key exactly once.
#include "cron/request_flights.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace cron {
namespace {

TEST(RequestFlightsTest, HoldsAreHandedOnInOrderOncePerKey) {
  // ops, each with a taker's number: "aN" N takes key a (likewise b),
  // "-N" N's hold ends, ">MN" M's hold is moved onto N's. trace: the ops
  // and, as each taker gets its hold, its number.
  struct Case {
    const char* what;
    std::vector<std::string> ops;
    std::string trace;
  } cases[] = {
      {"one key, served in order", {"a1", "a2", "a3", "-1", "-2", "-3"}, "1 -1 2 -2 3 -3"},
      {"another key is not held back", {"a1", "b2", "a3", "-2", "-1", "-3"}, "1 2 -2 -1 3 -3"},
      {"the key is free again after its last hold", {"a1", "-1", "a2", "-2"}, "1 -1 2 -2"},
      {"a moved hold is released once",
       {"a1", "a2", "a3", ">14", "-1", "-4", "-2", "-3"},
       "1 >14 -1 -4 2 -2 3 -3"},
      {"a hold moved onto another lets that one go",
       {"a1", "b2", "b3", "a4", ">12", "-2", "-3", "-4"},
       "1 2 >12 3 -2 4 -3 -4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestFlights flights;
    std::array<RequestFlights::Hold, 10> holds;
    std::string trace;
    const auto note = [&trace](const std::string& event) {
      trace += (trace.empty() ? "" : " ") + event;
    };
    for (const std::string& op : c.ops) {
      const std::size_t taker = op.back() - '0';
      if (op[0] == '-' || op[0] == '>') note(op);
      if (op[0] == '-') {
        holds[taker] = {};
      } else if (op[0] == '>') {
        holds[taker] = std::move(holds[op[1] - '0']);
      } else {
        flights.Take(op.substr(0, 1), [&, taker](RequestFlights::Hold hold) {
          note(std::to_string(taker));
          holds[taker] = std::move(hold);
        });
      }
    }
    EXPECT_EQ(trace, c.trace);
  }
}

TEST(RequestFlightsTest, TakersOnManyThreadsHoldAKeyOneAtATime) {
  constexpr int kThreads = 4;
  constexpr int kTakes = 200;
  const std::array<std::string, 2> keys = {"a", "b"};
  RequestFlights flights;
  std::map<std::string, std::atomic<int>> holders;
  for (const std::string& key : keys) holders[key] = 0;
  std::atomic<int> served{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTakes; ++i) {
        const std::string& key = keys[(t + i) % keys.size()];
        // The hold ends as `then` returns, on whichever thread runs it.
        flights.Take(key, [&, key](RequestFlights::Hold) {
          if (++holders.at(key) != 1) ++overlaps;
          --holders.at(key);
          ++served;
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(served.load(), kThreads * kTakes);
}

}  // namespace
}  // namespace cron
