/*
 * Checks Redact against the process-wide list that SetSecrets fills: plain matches, the length
 * limit, overlaps and an empty list. The list outlives a single test, so the fixture empties it
 * after each one.
 */
#include "common/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

class RedactTest : public testing::Test {
 protected:
  void TearDown() override { SetSecrets({}); }
};

// Each secret of a run, wherever it shows in a text, and the values too
// short to be taken for one.
TEST_F(RedactTest, ReplacesEverySecretOfTheRun) {
  SetSecrets({"sk-or-v1-0123abcd", "db-p4ss", "mq-secret", "", "abc"});
  const struct {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"API key echoed in a header", "Invalid header Authorization: Bearer sk-or-v1-0123abcd.",
       "Invalid header Authorization: Bearer [redacted]."},
      {"database password", "password db-p4ss refused", "password [redacted] refused"},
      {"broker password, twice", "mq-secretmq-secret", "[redacted][redacted]"},
      {"text without a secret", "Successfully analyzed job 7", "Successfully analyzed job 7"},
      {"short values stay", "abc and an empty value", "abc and an empty value"},
      {"a secret cut short stays", "sk-or-v1-0123", "sk-or-v1-0123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.text), c.want);
  }
}

TEST_F(RedactTest, TheLongestOfOverlappingSecretsGoesWhole) {
  // Given shortest first, so the result depends on the sorting in SetSecrets: in this order "pass"
  // would match first and leave "[redacted]word1".
  SetSecrets({"pass", "password1"});
  EXPECT_EQ(Redact("password1 pass"), "[redacted] [redacted]");
}

// Sets no secrets itself and relies on the list being empty at the start or after the fixture's
// TearDown.
TEST_F(RedactTest, WithoutSecretsTextIsKept) {
  EXPECT_EQ(Redact("Bearer sk-or-v1-0123abcd"), "Bearer sk-or-v1-0123abcd");
}

}  // namespace
}  // namespace common
