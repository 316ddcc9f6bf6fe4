#ifndef FITSWEEP_INTERNAL_REPORT_EVALUATION_H_
#define FITSWEEP_INTERNAL_REPORT_EVALUATION_H_

// The stored verdicts measured against the user's labels, and models
// measured against each other on the postings both assessed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/report/labels.h"
#include "internal/report/measures.h"
#include "internal/repo/assessment.h"

namespace report {

// A labelled posting whose verdict says otherwise.
struct Disagreement {
  bool label = false;  // true: apply
  repo::ModelVerdict verdict{};
};

// One model's verdicts on the labelled postings it assessed.
struct ModelEvaluation {
  std::string model{};
  Measures measures{};
  std::optional<double> medianTokens{};    // over postings whose tokens are known
  std::optional<double> costPerPosting{};  // the mean over postings whose cost is known
  // Worst first: an apply label with the lowest score, a do_not_apply label
  // with the highest; an invalid score counts as the worst.
  std::vector<Disagreement> disagreements{};
};

struct Evaluation {
  std::vector<ModelEvaluation> models{};   // by model name
  std::vector<std::int64_t> unassessed{};  // labelled postings no verdict covers, by id
};

// Measures each model's `verdicts` (at most one per posting and model)
// against `labels`.
Evaluation Evaluate(const std::vector<repo::ModelVerdict>& verdicts, const Labels& labels);

// Two models' verdicts on one posting that they decide differently.
struct PairDisagreement {
  repo::ModelVerdict first{};
  repo::ModelVerdict second{};
};

// Two models on the postings both assessed, the first taken as the
// reference.
struct PairComparison {
  std::string first{};
  std::string second{};
  Measures measures{};
  std::optional<double> scoreCorrelation{};  // over postings both scored validly
  // The widest apart in score first.
  std::vector<PairDisagreement> disagreements{};
};

// Every pair of models in `verdicts` that assessed a posting in common, by
// their names.
std::vector<PairComparison> CompareModels(const std::vector<repo::ModelVerdict>& verdicts);

// Whether a verdict says apply.
bool SaysApply(const repo::ModelVerdict& v);

// A verdict's score when it is valid (0 to 100), otherwise none.
std::optional<std::int64_t> ValidScore(const repo::ModelVerdict& v);

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_EVALUATION_H_
