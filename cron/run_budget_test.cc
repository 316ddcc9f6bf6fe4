#include "cron/run_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "internal/services/chat.h"
#include "testing/must.h"

namespace cron {
namespace {

using fitsweep_testing::Must;

// One posting's single request: the usage object its reply carried as the
// service wrote it (none: the reply had no `usage` member), and whether it
// gave a verdict.
struct Posting {
  std::optional<std::string> usage;
  bool answered = true;
};

domain::Usage UsageOf(const Posting& posting) {
  domain::Usage usage{.requests = 1};
  if (posting.usage) Must(services::DecodeUsage(Must(common::json::Parse(*posting.usage)), &usage));
  return usage;
}

// The budget stops the pass on the posting that reaches a limit, or on the
// first that leaves a limited figure unknown; a count the service got wrong
// is never taken off what was spent.
TEST(RunBudgetTest, StopsWhenALimitIsReachedOrCannotBeCounted) {
  const std::string tokens60 = R"({"prompt_tokens":50,"completion_tokens":10,"cost":0.01})";
  const struct {
    const char* name;
    BudgetLimits limits;
    std::vector<Posting> postings;
    std::string reached;  // empty: the last posting doesn't stop the pass
  } cases[] = {
      {"tokens below the limit", {.maxTokens = 121}, {{tokens60}, {tokens60}}, ""},
      {"tokens reach the limit", {.maxTokens = 120}, {{tokens60}, {tokens60}}, "tokens 120 of 120"},
      {"cost below the limit", {.maxCost = 0.025}, {{tokens60}, {tokens60}}, ""},
      {"cost reaches the limit",
       {.maxCost = 0.015},
       {{tokens60}, {tokens60}},
       "cost 0.020000 of 0.015000"},
      {"cost unknown",
       {.maxCost = 0.5},
       {{tokens60}, {R"({"prompt_tokens":1})"}},
       "cost unknown of 0.500000 (the chat service reports no cost)"},
      {"cost unknown without usage",
       {.maxCost = 0.5},
       {{tokens60}, {std::nullopt}},
       "cost unknown of 0.500000 (the chat service reports no cost)"},
      {"tokens unknown without usage",
       {.maxTokens = 1},
       {{std::nullopt}},
       "tokens unknown of 1 (the chat service reports no usage)"},
      {"tokens unknown in an empty usage",
       {.maxTokens = 1000},
       {{"{}"}},
       "tokens unknown of 1000 (the chat service reports no usage)"},
      {"tokens unknown without a completion count",
       {.maxTokens = 1000},
       {{R"({"prompt_tokens":50,"total_tokens":60})"}},
       "tokens unknown of 1000 (the chat service reports no usage)"},
      {"a negative count",
       {.maxTokens = 1000},
       {{tokens60}, {R"({"prompt_tokens":-1000,"completion_tokens":10})"}},
       "tokens unknown of 1000 (the chat service reports no usage)"},
      {"a fractional count",
       {.maxTokens = 1000},
       {{tokens60}, {R"({"prompt_tokens":50,"completion_tokens":0.5})"}},
       "tokens unknown of 1000 (the chat service reports no usage)"},
      {"a count as text",
       {.maxTokens = 1000},
       {{tokens60}, {R"({"prompt_tokens":"50","completion_tokens":10})"}},
       "tokens unknown of 1000 (the chat service reports no usage)"},
      {"a known count reached before an unknown one",
       {.maxTokens = 60},
       {{R"({"prompt_tokens":"50","completion_tokens":70})"}},
       "tokens 70 of 60"},
      // A failed request that reported nothing spent nothing to count.
      {"a failed request without usage",
       {.maxTokens = 1, .maxCost = 0.5},
       {{std::nullopt, /*answered=*/false}},
       ""},
      // Only a limited figure matters.
      {"tokens unknown under a cost limit", {.maxCost = 0.5}, {{R"({"cost":0.01})"}}, ""},
      {"cost unknown under a token limit",
       {.maxTokens = 100},
       {{R"({"prompt_tokens":1,"completion_tokens":1})"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunBudget budget(c.limits);
    ASSERT_TRUE(budget.Limited());
    for (std::size_t i = 0; i + 1 < c.postings.size(); ++i) {
      ASSERT_FALSE(budget.Add(UsageOf(c.postings[i]), c.postings[i].answered)) << i;
    }
    const Posting& last = c.postings.back();
    EXPECT_EQ(budget.Add(UsageOf(last), last.answered), !c.reached.empty());
    if (!c.reached.empty()) {
      EXPECT_EQ(budget.Reached(), c.reached);
    }
  }
}

}  // namespace
}  // namespace cron
