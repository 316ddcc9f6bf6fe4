#include "common/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace common {
namespace {

TEST(ReadFileTest, ReadsBytesUnchangedAndNamesWhatFailed) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("file-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string content("line\r\n\0\xff end", 12);
  const std::string path = (dir / "cv.txt").string();
  std::ofstream(path, std::ios::binary) << content;

  EXPECT_EQ(ReadFile(path), content);

  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(ReadFile(missing).error().message(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(ReadFile(dir.string()).error().message(), "read " + dir.string() + ": Is a directory");

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace common
