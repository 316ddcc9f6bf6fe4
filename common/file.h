#ifndef FITSWEEP_COMMON_FILE_H_
#define FITSWEEP_COMMON_FILE_H_

#include <string>

#include "common/error.h"

namespace common {

// The whole content of the file at `path`, bytes unchanged. Errors read
// "open <path>: <reason>" or "read <path>: <reason>"; a directory opens but
// fails on the first read.
Result<std::string> ReadFile(const std::string& path);

}  // namespace common

#endif  // FITSWEEP_COMMON_FILE_H_
