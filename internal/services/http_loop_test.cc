// The HTTP loop shared by the threads that wait on it: whoever waits drives
// it, one at a time, and the others are woken when their exchange ends or
// the driver stops.
#include "internal/services/http_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "internal/services/http_exchange.h"
#include "testing/chat_server.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using fitsweep_testing::ChatServer;
using fitsweep_testing::HttpReply;
using fitsweep_testing::HttpRequest;

TEST(HTTPLoopTest, WaitersAreServedWhoeverDrives) {
  // "held" replies wait for Release; the others go out at once.
  ChatServer server([](const HttpRequest& request) {
    return HttpReply{.body = request.body, .hold = request.body.starts_with("held")};
  });
  const std::string url = server.URL() + "/chat/completions";
  const auto post = [&](std::string body) {
    return std::async(std::launch::async, [&url, body] { return PostJSON(url, "k", body, 10s); });
  };

  // The first waiter drives while its reply is held; an exchange started
  // meanwhile on another thread ends without it.
  auto first = post("held 1");
  ASSERT_TRUE(server.AwaitHeld());
  auto quick = post("quick");
  ASSERT_EQ(quick.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(quick.get()->body, "quick");
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  // A second held waiter is still served once the first one has its reply
  // and stops driving.
  auto second = post("held 2");
  for (int i = 0; i < 1000 && server.Requests().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  server.Release();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get()->body, "held 1");
  EXPECT_EQ(second.get()->body, "held 2");

  // A timer runs on the thread that drives next, here the caller's own.
  bool fired = false;
  HTTPLoop::Get().After(0ms, [&fired] {
    fired = true;
    HTTPLoop::Get().Notify();
  });
  HTTPLoop::Get().Drive([&fired] { return fired; });
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace services
