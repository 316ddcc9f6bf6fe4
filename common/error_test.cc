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
}

}  // namespace
}  // namespace common
