#include "common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ErrorTest, WrapKeepsTheInnerErrorAndWrapTextOnlyItsText) {
  const Error inner("connection refused");

  const Error wrapped = Error::Wrap("failed to ping database", inner);
  EXPECT_EQ(wrapped.message(), "failed to ping database: connection refused");
  ASSERT_NE(wrapped.inner(), nullptr);
  EXPECT_EQ(*wrapped.inner(), inner);

  const Error texted = Error::WrapText("error fetching job description", wrapped);
  EXPECT_EQ(texted.message(),
            "error fetching job description: failed to ping database: "
            "connection refused");
  EXPECT_EQ(texted.inner(), nullptr);
}

}  // namespace
}  // namespace common
