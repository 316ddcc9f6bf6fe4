#include "common/exit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace common {
namespace {

// Exit handlers stand for the cleanup that must not run: were they run, the
// process would end with this status instead.
constexpr int kHandlerRan = 73;

void endFromHandler() { _exit(kHandlerRan); }

TEST(ExitNowTest, FlushesButRunsNoExitHandler) {
  EXPECT_EXIT(
      {
        std::atexit(endFromHandler);
        // Held in the stream's buffer until something flushes it.
        std::setvbuf(stderr, nullptr, _IOFBF, 4096);
        std::fputs("buffered words", stderr);
        ExitNow(3);
      },
      testing::ExitedWithCode(3), "buffered words");
}

}  // namespace
}  // namespace common
