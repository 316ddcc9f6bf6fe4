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
            // A small engine: each thread's thread-local storage is laid
            // out and zeroed at the top of its stack when it starts, where a
            // 2.5 KiB Mersenne twister costs every worker one more page.
            thread_local std::minstd_rand engine{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.5, 1.0)(engine);
          },
  };
}

}  // namespace services
