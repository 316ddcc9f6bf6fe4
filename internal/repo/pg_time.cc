/*
 * Turns the text PostgreSQL prints for a date or timestamp column into microseconds since
 * 1970-01-01 UTC. A cursor consumes the fields strictly in order, the column's kind deciding
 * whether a time and an offset must follow the date. The calendar arithmetic runs last, since it
 * relies on a month and day already found valid. Failures come back as an error that quotes the
 * input.
 */
#include "internal/repo/pg_time.h"

#include <cstdint>
#include <string>

#include "common/quote.h"

namespace repo {
namespace {

// Reads a date/time text from left to right.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  // Consumes `s` when the text continues with it.
  bool take(std::string_view s) {
    if (!text_.substr(pos_).starts_with(s)) return false;
    pos_ += s.size();
    return true;
  }

  // Reads between `min` and `max` decimal digits.
  bool digits(std::size_t min, std::size_t max, std::int64_t* out, std::size_t* count = nullptr) {
    std::size_t n = 0;
    std::int64_t value = 0;
    // Digits past `max` stay unread, so a seventh fraction digit is left over and fails the parse
    // later.
    while (n < max && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    // The digits read so far stay consumed and `*out` is untouched, so a caller has to give up
    // here.
    if (n < min) return false;
    *out = value;
    if (count != nullptr) *count = n;
    return true;
  }

  // Reads the digits after the decimal point as microseconds.
  bool fraction(std::int64_t* micros) {
    std::size_t n = 0;
    if (!digits(1, 6, micros, &n)) return false;
    // Pads to six digits: "5" leaves n at 1 and is multiplied by ten five times, giving 500000.
    for (; n < 6; ++n) *micros *= 10;
    return true;
  }

  // Reads a UTC offset "+HH", "+HH:MM" or "+HH:MM:SS" (or with "-") as
  // seconds east of UTC.
  bool offset(std::int64_t* seconds) {
    const bool west = take("-");
    if (!west && !take("+")) return false;
    std::int64_t h = 0, m = 0, s = 0;
    if (!digits(2, 2, &h)) return false;
    if (take(":") && !digits(2, 2, &m)) return false;
    if (take(":") && !digits(2, 2, &s)) return false;
    if (m > 59 || s > 59) return false;
    *seconds = (west ? -1 : 1) * (h * 3600 + m * 60 + s);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

std::int64_t daysInMonth(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, as it indexes the table.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, the
// year counted astronomically (1 BC is year 0).
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1 as its year 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  // Years start in March here, which puts the leap day last: January is month 10, so 1 January is
  // day (153 * 10 + 2) / 5 = 306.
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

std::string kindName(TimeKind kind) {
  switch (kind) {
    case TimeKind::kDate:
      return "date";
    case TimeKind::kTimestamp:
      return "timestamp";
    case TimeKind::kTimestampTZ:
      return "timestamp with time zone";
  }
  return "date/time";
}

}  // namespace

common::Result<domain::Timestamp> ParsePgTime(std::string_view text, TimeKind kind) {
  if (text == "infinity" || text == "-infinity") {
    return common::Fail(common::Quote(text) + " is not a point in time");
  }
  Reader r(text);
  std::int64_t year = 0, month = 0, day = 0;
  std::int64_t hour = 0, minute = 0, second = 0, micros = 0, offset = 0;
  bool ok = r.digits(4, 9, &year) && r.take("-") && r.digits(2, 2, &month) && r.take("-") &&
            r.digits(2, 2, &day);
  if (ok && kind != TimeKind::kDate) {
    ok = r.take(" ") && r.digits(2, 2, &hour) && r.take(":") && r.digits(2, 2, &minute) &&
         r.take(":") && r.digits(2, 2, &second);
    if (ok && r.take(".")) ok = r.fraction(&micros);
  }
  if (ok && kind == TimeKind::kTimestampTZ) ok = r.offset(&offset);
  const bool bc = ok && r.take(" BC");
  ok = ok && r.done() && year >= 1 && month >= 1 && month <= 12 && day >= 1 && hour <= 23 &&
       minute <= 59 && second <= 59;
  // Year 0 was refused above, so 44 BC becomes -43 and 1 BC becomes 0.
  if (bc) year = 1 - year;
  // The order matters: `ok` guarantees a valid month before the table lookup, and the leap year
  // test needs the converted year.
  if (!ok || day > daysInMonth(year, month)) {
    return common::Fail("cannot parse " + common::Quote(text) + " as a " + kindName(kind));
  }

  // May be negative or exceed a day, which the sum below absorbs: 08:49:05+05:45 is 31745 - 20700
  // = 11045, or 03:04:05.
  const std::int64_t seconds = hour * 3600 + minute * 60 + second - offset;
  std::int64_t total = 0;
  // Nine-digit years pass the parser, but 64-bit microseconds run out in the year 294247.
  if (__builtin_mul_overflow(daysFromCivil(year, month, day), std::int64_t{86'400'000'000},
                             &total) ||
      __builtin_add_overflow(total, seconds * 1'000'000 + micros, &total)) {
    return common::Fail(common::Quote(text) + " is out of range");
  }
  return domain::Timestamp(std::chrono::microseconds(total));
}

}  // namespace repo
