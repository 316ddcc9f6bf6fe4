#ifndef FITSWEEP_INTERNAL_DOMAIN_VERDICT_H_
#define FITSWEEP_INTERNAL_DOMAIN_VERDICT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace domain {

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

}  // namespace domain

#endif  // FITSWEEP_INTERNAL_DOMAIN_VERDICT_H_
