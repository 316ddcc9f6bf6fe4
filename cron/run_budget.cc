#include "cron/run_budget.h"

#include <cstdio>

namespace cron {
namespace {

std::string amount(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// Whether a figure that `known` of the replies gave is unknown for some
// reply: one whose usage object lacked it, or an answer without any usage.
bool unknown(long known, const domain::Usage& usage, bool answered) {
  return known < usage.reported || (answered && usage.reported == 0);
}

}  // namespace

bool RunBudget::Add(const domain::Usage& usage, bool answered) {
  tokens_ += usage.promptTokens + usage.completionTokens;
  cost_ += usage.cost;
  if (limits_.maxTokens > 0 && unknown(usage.tokenCounted, usage, answered)) {
    tokensUnknown_ = true;
  }
  if (limits_.maxCost > 0 && unknown(usage.costed, usage, answered)) costUnknown_ = true;
  return (limits_.maxTokens > 0 && (tokensUnknown_ || tokens_ >= limits_.maxTokens)) ||
         (limits_.maxCost > 0 && (costUnknown_ || cost_ >= limits_.maxCost));
}

std::string RunBudget::Reached() const {
  if (limits_.maxTokens > 0 && tokens_ >= limits_.maxTokens) {
    return "tokens " + std::to_string(tokens_) + " of " + std::to_string(limits_.maxTokens);
  }
  if (tokensUnknown_) {
    return "tokens unknown of " + std::to_string(limits_.maxTokens) +
           " (the chat service reports no usage)";
  }
  if (costUnknown_) {
    return "cost unknown of " + amount(limits_.maxCost) + " (the chat service reports no cost)";
  }
  return "cost " + amount(cost_) + " of " + amount(limits_.maxCost);
}

}  // namespace cron
