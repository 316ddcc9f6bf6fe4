#include "internal/services/wait_hooks.h"

#include <random>
#include <thread>

namespace services {

WaitHooks RealWaitHooks() {
  return {
      .now = [] { return std::chrono::steady_clock::now(); },
      .wallNow = [] { return std::chrono::system_clock::now(); },
      .pause = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .jitter =
          [] {
            thread_local std::mt19937_64 engine{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.5, 1.0)(engine);
          },
  };
}

}  // namespace services
