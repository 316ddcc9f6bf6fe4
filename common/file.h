#ifndef FITSWEEP_COMMON_FILE_H_
#define FITSWEEP_COMMON_FILE_H_

#include <unistd.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// The whole content of the file at `path`, bytes unchanged. Errors read
// "open <path>: <reason>" or "read <path>: <reason>"; a directory opens but
// fails on the first read.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file at `path` with `content` in one step, so a reader sees
// the old file or the new one, never a part: writes a temporary file
// ".<name>.XXXXXX" in the same folder, gives it `mode`, flushes it to the
// disk with `sync` and renames it over `path`, so that a power loss leaves
// the old file or the whole new one, never an empty one. On failure the
// temporary file is removed and `path` is untouched. Errors read
// "<step> <file>: <reason>", the step being create, write, sync or rename.
Status ReplaceFile(const std::string& path, std::string_view content, unsigned mode,
                   int (*sync)(int fd) = ::fsync);

// Whether ReplaceFile could replace the file at `path`: creates its
// temporary file in the same folder and removes it again, leaving `path`
// untouched. Errors read "create a file in <folder>: <reason>".
Status CanReplaceFile(const std::string& path);

}  // namespace common

#endif  // FITSWEEP_COMMON_FILE_H_
