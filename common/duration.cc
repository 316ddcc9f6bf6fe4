#include "common/duration.h"

#include <charconv>
#include <string>

#include "common/quote.h"

namespace common {
namespace {

// Beyond this PostgreSQL's intervals and timestamps run out long before
// anyone needs them.
constexpr std::int64_t kMaxSeconds = 100LL * 366 * 24 * 3600;

// The seconds of one unit, or 0 for a letter that is none.
std::int64_t unitSeconds(char unit) {
  switch (unit) {
    case 's':
      return 1;
    case 'm':
      return 60;
    case 'h':
      return 3600;
    case 'd':
      return 86400;
    case 'w':
      return 7 * 86400;
    default:
      return 0;
  }
}

}  // namespace

Result<std::int64_t> ParseDuration(std::string_view text) {
  const auto fail = [&] {
    return Fail(Quote(std::string(text)) + " is not a duration such as 30m, 12h or 7d");
  };
  const std::int64_t unit = text.size() < 2 ? 0 : unitSeconds(text.back());
  if (unit == 0 || text.front() == '+') return fail();
  const std::string_view digits = text.substr(0, text.size() - 1);
  std::int64_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc() || end != digits.data() + digits.size() || count < 0 ||
      count > kMaxSeconds / unit) {
    return fail();
  }
  return count * unit;
}

}  // namespace common
