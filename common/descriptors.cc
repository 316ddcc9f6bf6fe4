#include "common/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace common {

void ReserveDescriptors(int count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY) {
    count = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(count), limit.rlim_cur));
  }
  if (count <= 3) return;
  // A copy of standard error at the highest number wanted makes the kernel
  // grow the table to hold it; the table keeps its size once it is closed.
  const int highest = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, count - 1);
  if (highest >= 0) close(highest);
}

}  // namespace common
