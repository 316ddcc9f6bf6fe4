#ifndef FITSWEEP_TESTING_MUST_H_
#define FITSWEEP_TESTING_MUST_H_

// Turns the error values of the test support into GoogleTest failures. Only
// tests include this; the rest of the library knows no test framework.

#include <gtest/gtest.h>

#include <source_location>
#include <utility>

#include "common/error.h"

namespace fitsweep_testing {

// The value of `result`. On an error, records a failure of the running test
// at the caller's line, with the error's text, and returns a value-
// initialised T: for steps after which the test may as well go on.
template <class T>
T Must(common::Result<T> result, std::source_location where = std::source_location::current()) {
  if (result) return std::move(*result);
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << result.error().message();
  return T{};
}

// Records a failure as above when `status` holds an error.
inline void Must(const common::Status& status,
                 std::source_location where = std::source_location::current()) {
  if (!status) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << status.error().message();
  }
}

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_MUST_H_
