#include <gtest/gtest.h>

#include <cstdlib>

#include "infrastructure/db.h"

namespace infrastructure {
namespace {

constexpr const char* kVars[] = {"DB_HOST",     "DB_PORT", "DB_USER",
                                 "DB_PASSWORD", "DB_NAME", "DB_SSLMODE"};

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigTest, DefaultsWhenUnset) {
  const Config c = LoadConfigFromEnv();
  EXPECT_EQ(c.Host, "localhost");
  EXPECT_EQ(c.Port, "5432");
  EXPECT_EQ(c.User, "postgres");
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.DBName, "linkedin_jobs");
  EXPECT_EQ(c.SSLMode, "disable");
}

TEST_F(ConfigTest, EmptyCountsAsUnsetOtherValuesAreKeptExactly) {
  setenv("DB_PORT", "", 1);
  setenv("DB_HOST", " ", 1);
  setenv("DB_USER", "App User", 1);
  setenv("DB_PASSWORD", "p w'd\\", 1);
  setenv("DB_NAME", "jobs", 1);
  setenv("DB_SSLMODE", "Verify-Full", 1);
  const Config c = LoadConfigFromEnv();
  EXPECT_EQ(c.Port, "5432");
  EXPECT_EQ(c.Host, " ");
  EXPECT_EQ(c.User, "App User");
  EXPECT_EQ(c.Password, "p w'd\\");
  EXPECT_EQ(c.DBName, "jobs");
  EXPECT_EQ(c.SSLMode, "Verify-Full");
}

TEST_F(ConfigTest, GetEnvFallsBackOnlyForUnsetOrEmpty) {
  EXPECT_EQ(getEnv("DB_NAME", "fallback"), "fallback");
  setenv("DB_NAME", "", 1);
  EXPECT_EQ(getEnv("DB_NAME", "fallback"), "fallback");
  setenv("DB_NAME", "x", 1);
  EXPECT_EQ(getEnv("DB_NAME", "fallback"), "x");
}

}  // namespace
}  // namespace infrastructure
