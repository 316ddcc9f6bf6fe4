#ifndef FITSWEEP_INTERNAL_SERVICES_VERDICT_H_
#define FITSWEEP_INTERNAL_SERVICES_VERDICT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace services {

// The language model's verdict on one posting.
struct JobAnalysisResult {
  std::string Recommendation{};  // "apply" or "do_not_apply", as written
  std::int64_t ConfidenceScore = 0;
  std::vector<std::string> MatchingSkills{};
  std::vector<std::string> MissingSkills{};
  std::string ExperienceMatch{};
  std::string Summary{};
  std::vector<std::string> ImprovementSuggestions{};

  bool operator==(const JobAnalysisResult&) const = default;
};

// Decodes the model's answer: exactly one JSON value with only JSON white
// space around it (a code fence or prose fails), either an object of the
// seven members asked for or null, which leaves the verdict empty. Members
// match their fields exactly or else ignoring letter case; unknown members
// are ignored. The error is the JSON reader's description of the fault; no
// partly filled verdict is returned.
common::Result<JobAnalysisResult> DecodeVerdict(std::string_view content);

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_VERDICT_H_
