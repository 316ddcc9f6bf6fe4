#ifndef FITSWEEP_INTERNAL_REPORT_EVALUATION_RENDER_H_
#define FITSWEEP_INTERNAL_REPORT_EVALUATION_RENDER_H_

// The formats of `fitsweep --evaluate`: each model measured against the
// labels, or each pair of models against each other. Each returns the whole
// document; none fails.

#include <cstddef>
#include <string>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/report/evaluation.h"

namespace report {

// What a reader is shown of an evaluation, or of a comparison of models.
struct Findings {
  std::vector<ModelEvaluation> models{};  // against the labels
  std::vector<PairComparison> pairs{};    // against each other
};

// For a terminal: per model (or pair) its figures, the confusion matrix and
// the disagreements with their summaries. With `width` above 0 titles are
// cut with "…" and summaries wrapped to fit; stored text that would steer a
// terminal is shown as blanks.
std::string RenderFindingsText(const Findings& findings, std::size_t width);

// RFC 4180, CRLF after each record: a table of figures, one record per model
// (or pair), then an empty line and a table of the disagreements. Text
// cells that would start a formula get a quote before them.
std::string RenderFindingsCSV(const Findings& findings);

// One JSON object: "models" (or "pairs"), each with its figures (unknown
// ones null), "confusion" and "disagreements".
std::string RenderFindingsJSON(const Findings& findings);

// One self-contained page like the report's: per model (or pair) its
// figures as a description list, the confusion matrix as a table and the
// disagreements as cards. `unassessed` are labelled postings no verdict
// covers.
std::string RenderFindingsHTML(const Findings& findings,
                               const std::vector<std::int64_t>& unassessed,
                               domain::Timestamp generatedAt);

// "7 labelled postings have no stored assessment: 12, 40, ..." (the first
// ten ids); empty for none.
std::string DescribeUnassessed(const std::vector<std::int64_t>& ids);

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_EVALUATION_RENDER_H_
