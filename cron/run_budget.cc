#include "cron/run_budget.h"

#include <cstdio>

namespace cron {
namespace {

std::string amount(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

}  // namespace

bool RunBudget::Add(const domain::Usage& usage, bool answered) {
  tokens_ += usage.promptTokens + usage.completionTokens;
  cost_ += usage.cost;
  if (limits_.maxCost > 0 && (usage.costed < usage.reported || (answered && usage.reported == 0))) {
    costUnknown_ = true;
  }
  return (limits_.maxTokens > 0 && tokens_ >= limits_.maxTokens) ||
         (limits_.maxCost > 0 && (costUnknown_ || cost_ >= limits_.maxCost));
}

std::string RunBudget::Reached() const {
  if (limits_.maxTokens > 0 && tokens_ >= limits_.maxTokens) {
    return "tokens " + std::to_string(tokens_) + " of " + std::to_string(limits_.maxTokens);
  }
  if (costUnknown_) {
    return "cost unknown of " + amount(limits_.maxCost) + " (the chat service reports no cost)";
  }
  return "cost " + amount(cost_) + " of " + amount(limits_.maxCost);
}

}  // namespace cron
