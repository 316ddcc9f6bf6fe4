#include "common/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace common {
namespace {

// The size of this process's descriptor table, as the kernel reports it.
int TableSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("FDSize:")) return std::stoi(line.substr(7));
  }
  return -1;
}

long OpenDescriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator{});
}

TEST(ReserveDescriptorsTest, GrowsTheTableAndLeavesNothingOpen) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int wanted = static_cast<int>(std::min<rlim_t>(700, limit.rlim_cur));
  const long open = OpenDescriptors();
  ReserveDescriptors(wanted);
  EXPECT_GE(TableSize(), wanted);
  EXPECT_EQ(OpenDescriptors(), open);
  // Asking for less, or for more than the process may open, is harmless.
  ReserveDescriptors(1);
  ReserveDescriptors(1 << 30);
  EXPECT_EQ(OpenDescriptors(), open);
}

}  // namespace
}  // namespace common
