#ifndef FITSWEEP_CRON_RUN_BUDGET_H_
#define FITSWEEP_CRON_RUN_BUDGET_H_

#include <cstdint>
#include <string>

#include "internal/domain/usage.h"

namespace cron {

// What one pass may spend on chat requests; 0: no limit.
struct BudgetLimits {
  std::int64_t maxTokens = 0;  // prompt and completion tokens
  double maxCost = 0;          // in the unit the service reports cost in
};

// The pass's spending against its limits, posting by posting. Not safe
// from several threads: the analyzer adds under its own lock.
class RunBudget {
 public:
  explicit RunBudget(BudgetLimits limits) : limits_(limits) {}

  // Whether any limit is set.
  bool Limited() const { return limits_.maxTokens > 0 || limits_.maxCost > 0; }

  // Adds what one posting's requests reported; `answered` tells that a
  // reply gave a verdict. Returns true once a limit is reached, or when a
  // limit is set on a figure that a reply left unknown: one that answered
  // without a usage object, or whose usage object lacked that figure (a
  // budget that can't be counted is not kept).
  bool Add(const domain::Usage& usage, bool answered);

  // Which limit was reached: "tokens <spent> of <limit>", "tokens unknown
  // of <limit> (the chat service reports no usage)", "cost <spent> of
  // <limit>" (six digits after the point), or "cost unknown of <limit> (the
  // chat service reports no cost)".
  std::string Reached() const;

 private:
  BudgetLimits limits_;
  std::int64_t tokens_ = 0;
  double cost_ = 0;
  bool tokensUnknown_ = false;
  bool costUnknown_ = false;
};

}  // namespace cron

#endif  // FITSWEEP_CRON_RUN_BUDGET_H_
