#ifndef FITSWEEP_INTERNAL_REPORT_MEASURES_H_
#define FITSWEEP_INTERNAL_REPORT_MEASURES_H_

// How well two-way decisions (apply or not) match a reference: the user's
// labels, or another model's verdicts. Pure arithmetic, "apply" being the
// positive class.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace report {

// Counts of the four ways a decision can meet its reference.
struct Confusion {
  std::size_t truePositive = 0;   // both apply
  std::size_t falsePositive = 0;  // decided apply, reference do_not_apply
  std::size_t falseNegative = 0;  // decided do_not_apply, reference apply
  std::size_t trueNegative = 0;   // both do_not_apply

  std::size_t Total() const {
    return truePositive + falsePositive + falseNegative + trueNegative;
  }
  std::size_t Agreed() const { return truePositive + trueNegative; }

  bool operator==(const Confusion&) const = default;
};

// One posting: the reference's decision, the one measured (true: apply), and
// the measured one's score when it is a valid one (0 to 100).
struct Decision {
  bool reference = false;
  bool decided = false;
  std::optional<std::int64_t> score{};
};

// Precision, recall and F1 of apply; each none where its denominator is 0.
struct Accuracy {
  std::optional<double> precision{};
  std::optional<double> recall{};
  std::optional<double> f1{};

  bool operator==(const Accuracy&) const = default;
};

// The least score that, taken as "apply", gives the best F1 against the
// reference, and what it gives.
struct Threshold {
  std::int64_t minScore = 0;
  Accuracy accuracy{};

  bool operator==(const Threshold&) const = default;
};

struct Measures {
  Confusion confusion{};
  double agreement = 0;  // the share of postings agreed on; 0 without any
  Accuracy accuracy{};
  // The probability that a posting labelled apply scores above one labelled
  // do_not_apply (a tie counts half), over the postings with a valid score;
  // none unless both kinds are there.
  std::optional<double> rocAUC{};
  // The best of the scores seen as a least score (the highest of those that
  // tie); none without a reference apply among the scored postings.
  std::optional<Threshold> best{};

  bool operator==(const Measures&) const = default;
};

// The measures of `decisions`.
Measures Measure(std::span<const Decision> decisions);

// The Pearson correlation of the pairs; none with fewer than two pairs or
// when either side never varies.
std::optional<double> Correlation(std::span<const std::pair<double, double>> pairs);

// The middle value (the mean of the two middle ones for an even count);
// none for no values.
std::optional<double> Median(std::vector<double> values);

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_MEASURES_H_
