/*
 * Flushes both streams by hand, since std::_Exit need not do it.
 */
#include "common/exit.h"

#include <cstdio>
#include <cstdlib>

namespace common {

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace common
