#include "common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ErrorTest, WrapPutsTheContextBeforeTheInnerText) {
  const Error inner("connection refused");

  const Error wrapped = Error::Wrap("failed to ping database", inner);
  EXPECT_EQ(wrapped.message(), "failed to ping database: connection refused");

  const Error twice = Error::Wrap("error fetching job description", wrapped);
  EXPECT_EQ(twice.message(),
            "error fetching job description: failed to ping database: "
            "connection refused");
  EXPECT_EQ(twice.code(), ErrorCode::kUnknown);
}

// Wrapping keeps the kind however deep, so a caller far from where the error
// was born can still tell what happened.
TEST(ErrorTest, WrapKeepsTheKind) {
  for (ErrorCode code : {ErrorCode::kInvalid, ErrorCode::kNotFound, ErrorCode::kAccountRefused,
                         ErrorCode::kUnavailable, ErrorCode::kTimedOut, ErrorCode::kMalformed}) {
    const Error born(code, "status 503");
    const Error wrapped = Error::Wrap("outer", Error::Wrap("inner", born));
    EXPECT_EQ(wrapped.code(), code) << ErrorCodeName(code);
    EXPECT_EQ(wrapped.message(), "outer: inner: status 503");
    EXPECT_NE(wrapped, Error(wrapped.message())) << "an error of another kind is another error";
  }
}

}  // namespace
}  // namespace common
