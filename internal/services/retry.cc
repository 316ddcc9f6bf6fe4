/*
 * Decides whether a failed request is repeated and how long to wait first. A wait that
 * ParseRetryAfter reads from the reply goes to RetryWait, where it replaces the doubling back-off.
 * Nothing here sleeps or keeps state: the current time and the jitter come in as arguments.
 */
#include "internal/services/retry.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>

namespace services {
namespace {

using std::chrono::nanoseconds;

nanoseconds capped(nanoseconds wait) {
  return std::clamp<nanoseconds>(wait, nanoseconds::zero(), kMaxRetryWait);
}

// The instant an HTTP date names, in any of the three forms HTTP allows.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(const std::string& text) {
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each format, as a failed strptime may leave some fields filled.
    std::tm fields{};
    const char* end = strptime(text.c_str(), format, &fields);
    // The format must use up the whole value, so a date with text after it is no match.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, whatever the local time zone.
    const std::time_t t = timegm(&fields);
    if (t == -1) continue;
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

}  // namespace

bool IsRetried(const common::Error& error) {
  switch (error.code()) {
    case common::ErrorCode::kUnavailable:
    case common::ErrorCode::kTimedOut:
    case common::ErrorCode::kMalformed:
      return true;
    default:
      return false;
  }
}

std::optional<nanoseconds> ParseRetryAfter(std::string_view value,
                                           std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  // A sign or a point sends "-5" or "1.5" on to the date parser, which matches neither.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Digits beyond any number are as good as a day: the cap takes them.
    if (ec != std::errc() || seconds > static_cast<std::uint64_t>(kMaxRetryWait.count())) {
      return kMaxRetryWait;
    }
    return std::chrono::seconds(seconds);
  }
  const auto when = parseHTTPDate(std::string(value));
  if (!when) return std::nullopt;
  // A date already past gives a negative difference, which becomes zero.
  return capped(*when - now);
}

nanoseconds RetryWait(int retry, double jitter, std::optional<nanoseconds> retryAfter) {
  if (retryAfter) return capped(*retryAfter);
  // 2^(retry-1) reaches the cap at retry 7; stop doubling there.
  const std::chrono::seconds base = std::min<std::chrono::seconds>(
      std::chrono::seconds(1LL << std::clamp(retry - 1, 0, 6)), kMaxRetryWait);
  // Jitter scales the capped base: at retry 7, 64 s is first cut to 60 s, so 0.5 gives 30 s.
  return std::chrono::duration_cast<nanoseconds>(base * jitter);
}

}  // namespace services
