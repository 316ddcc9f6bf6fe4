/*
 * Reads files whole and replaces them through a temporary file beside the target. CanReplaceFile
 * and ReplaceFile build the temporary name in the same way, so the first tries the very step that
 * opens the second. Failures come back as text made from errno, which has to be picked up before a
 * later call changes it.
 */
#include "common/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace common {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Writes all of `data` to `fd`, resuming after short writes.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A signal arrived before a byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buffer[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    content.append(buffer, n);
  }
  // fread gives 0 at the end of the file and on failure alike; only ferror tells them apart.
  if (std::ferror(file.get())) {
    return Fail("read " + path + ": " + std::strerror(errno));
  }
  return content;
}

namespace {

// The template of the temporary file that replaces `path`, in its folder.
std::string tempTemplate(const std::string& path) {
  const std::filesystem::path target(path);
  return (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
}

}  // namespace

Status CanReplaceFile(const std::string& path) {
  std::string temp = tempTemplate(path);
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return Fail("create a file in " + (folder.empty() ? "." : folder) + ": " +
                std::strerror(errno));
  }
  ::close(fd);
  ::unlink(temp.c_str());
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view content, unsigned mode,
                   int (*sync)(int fd)) {
  std::string temp = tempTemplate(path);
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail("create " + temp + ": " + std::strerror(errno));
  // Takes the error number as an argument because unlink may change errno before the text is made.
  auto fail = [&](std::string_view step, int error) -> Status {
    ::unlink(temp.c_str());
    return Fail(std::string(step) + " " + temp + ": " + std::strerror(error));
  };
  // mkstemp creates the file for its owner alone, so the mode is set explicitly; fchmod, unlike
  // open, ignores the umask.
  bool written = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && WriteAll(fd, content);
  int error = errno;
  const bool synced = written && sync(fd) == 0;
  if (written && !synced) error = errno;
  // A failed close counts only when all went well before it; otherwise the earlier, first error is
  // the one reported.
  if (::close(fd) != 0 && synced) {
    written = false;
    error = errno;
  }
  if (!written) return fail("write", error);
  if (!synced) return fail("sync", error);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace common
