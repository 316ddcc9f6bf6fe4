#include "internal/services/wait_hooks.h"

#include <random>

#include "internal/services/http_loop.h"

namespace services {

WaitHooks RealWaitHooks() {
  return {
      .now = [] { return std::chrono::steady_clock::now(); },
      .wallNow = [] { return std::chrono::system_clock::now(); },
      .after = [](std::chrono::nanoseconds wait,
                  std::function<void()> then) { HTTPLoop::Get().After(wait, std::move(then)); },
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
