#ifndef FITSWEEP_TESTING_TIME_H_
#define FITSWEEP_TESTING_TIME_H_

// Points in time written as calendar fields, in UTC.

#include <chrono>

#include "internal/domain/domain.h"

namespace fitsweep_testing {

// The instant y-m-d h:mi:s.us UTC; years count astronomically (1 BC is 0).
inline domain::Timestamp At(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0,
                            int us = 0) {
  using namespace std::chrono;
  return domain::Timestamp(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(mi) +
         seconds(s) + microseconds(us);
}

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_TIME_H_
