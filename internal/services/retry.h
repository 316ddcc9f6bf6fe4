#ifndef FITSWEEP_INTERNAL_SERVICES_RETRY_H_
#define FITSWEEP_INTERNAL_SERVICES_RETRY_H_

#include <chrono>
#include <optional>
#include <string_view>

namespace services {

// No wait before a retry is longer than this, whatever the service asks.
inline constexpr std::chrono::seconds kMaxRetryWait{60};

// Whether a failed chat exchange whose reply had `status` (0: no reply came,
// as when it could not be sent or read, or timed out) is worth trying again:
// no reply, 408, 429, 500, 502, 503, 504, and 200 (a reply that could not be
// decoded or gave no verdict; models answer differently each time).
bool IsRetriedStatus(long status);

// Whether `status` refuses the account rather than the request: 401 (a
// missing, invalid or revoked key) and 402 (no credit left).
bool IsAccountRefusal(long status);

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
