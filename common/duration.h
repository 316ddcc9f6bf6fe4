#ifndef FITSWEEP_COMMON_DURATION_H_
#define FITSWEEP_COMMON_DURATION_H_

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace common {

// A duration written as a whole number and a unit, s, m, h, d or w (30m,
// 12h, 7d), in seconds; at most 100 years. Error: `"3x" is not a duration
// such as 30m, 12h or 7d`.
Result<std::int64_t> ParseDuration(std::string_view text);

}  // namespace common

#endif  // FITSWEEP_COMMON_DURATION_H_
