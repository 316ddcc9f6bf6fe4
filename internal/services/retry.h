#ifndef FITSWEEP_INTERNAL_SERVICES_RETRY_H_
#define FITSWEEP_INTERNAL_SERVICES_RETRY_H_

#include <chrono>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace services {

// No wait before a retry is longer than this, whatever the service asks.
inline constexpr std::chrono::seconds kMaxRetryWait{60};

// Whether a failed chat exchange is worth trying again, by its kind: no
// reply came or it timed out (408, 504, the time limit), the service was
// unavailable (429, 500, 502, 503), or a 200 reply could not be used (models
// answer differently each time). A refused account (401, 402) never is.
bool IsRetried(const common::Error& error);

// The wait that a Retry-After header value asks for: delta-seconds or an
// HTTP date (IMF-fixdate, RFC 850 or asctime form) taken against `now`;
// capped at kMaxRetryWait and never negative. Nothing when the value is
// neither.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

// The wait before retry `retry` (1-based): `retryAfter` when the failed reply
// gave one, otherwise 2^(retry-1) seconds, at most kMaxRetryWait, times
// `jitter` (from 0.5 to 1.0).
std::chrono::nanoseconds RetryWait(int retry, double jitter,
                                   std::optional<std::chrono::nanoseconds> retryAfter);

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_RETRY_H_
