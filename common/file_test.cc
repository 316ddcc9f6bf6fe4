/*
 * Exercises reading and replacing files on a real file system, each test in a folder of its own
 * that it removes at the end. The replacement tests count the folder's entries to detect a
 * leftover temporary file, and pass their own sync functions to look at, or break, the moment
 * between writing and renaming.
 */
#include "common/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace common {
namespace {

TEST(ReadFileTest, ReadsBytesUnchangedAndNamesWhatFailed) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  const auto dir =
      std::filesystem::temp_directory_path() / ("file-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The length is given because the text holds a NUL byte, where a plain C string would end; the
  // 12 bytes include it.
  const std::string content("line\r\n\0\xff end", 12);
  const std::string path = (dir / "cv.txt").string();
  std::ofstream(path, std::ios::binary) << content;

  EXPECT_EQ(ReadFile(path), content);

  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(ReadFile(missing).error().message(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(ReadFile(dir.string()).error().message(), "read " + dir.string() + ": Is a directory");

  std::filesystem::remove_all(dir);
}

TEST(ReplaceFileTest, ReplacesWholeWithTheModeAndLeavesNoTemporaryFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("replace-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "m.prom").string();
  std::ofstream(path) << "a much longer old content that must not survive in part\n";

  ASSERT_TRUE(ReplaceFile(path, "new\n", 0644));
  EXPECT_EQ(ReadFile(path), "new\n");
  // The temporary file starts out as 0600, so 0644 here shows that the mode was set before the
  // rename.
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // A rename that can't happen (the target is a non-empty folder) leaves
  // nothing behind either.
  std::filesystem::create_directories(dir / "taken" / "x");
  auto s = ReplaceFile((dir / "taken").string(), "x", 0644);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("rename " + (dir / ".taken.").string()))
      << s.error().message();
  // The two entries are m.prom and taken; the iterator does not descend into folders.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);

  // Nor can a folder that takes no new files.
  s = ReplaceFile("/proc/m.prom", "x", 0644);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("create /proc/.m.prom.")) << s.error().message();

  std::filesystem::remove_all(dir);
}

// What the temporary file and the target held when the file was flushed.
std::string syncTarget;
// These are globals because ReplaceFile takes a plain function pointer, which can't carry captured
// state.
std::string flushedContent;
std::string targetWhenFlushed;
int recordingSync(int fd) {
  char buffer[64] = {};
  // After writing, the descriptor's offset stands at the end of the file; pread reads from offset
  // 0 regardless and leaves that offset alone.
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  flushedContent.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  targetWhenFlushed = ReadFile(syncTarget).value_or("");
  return ::fsync(fd);
}
int failingSync(int) {
  // ReplaceFile makes its message from errno, so this value is what yields "Input/output error"
  // below.
  errno = EIO;
  return -1;
}

TEST(ReplaceFileTest, FlushesTheWholeFileBeforeTheRename) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("sync-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "m.prom").string();
  std::ofstream(path) << "old\n";

  syncTarget = path;
  ASSERT_TRUE(ReplaceFile(path, "new\n", 0644, recordingSync));
  EXPECT_EQ(flushedContent, "new\n");
  EXPECT_EQ(targetWhenFlushed, "old\n");
  EXPECT_EQ(ReadFile(path), "new\n");

  // A flush that fails stops the replacement: the old file stays whole.
  std::ofstream(path) << "old\n";
  auto s = ReplaceFile(path, "new\n", 0644, failingSync);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("sync " + (dir / ".m.prom.").string()))
      << s.error().message();
  EXPECT_TRUE(s.error().message().ends_with(": Input/output error")) << s.error().message();
  EXPECT_EQ(ReadFile(path), "old\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace common
