#include "internal/services/openrouter.h"

#include <gtest/gtest.h>

namespace services {
namespace {

TEST(OpenRouterServiceTest, DefaultBaseURLIsOpenRouter) {
  EXPECT_STREQ(kDefaultBaseURL, "https://openrouter.ai/api/v1");
}

}  // namespace
}  // namespace services
