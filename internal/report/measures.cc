/*
 * Compares decisions with a reference and reduces them to counts, ratios and a suggested least
 * score. Measure takes the confusion counts over all decisions, then copies those with a score
 * into a second list for the ROC area and the threshold search, whose helpers dereference the
 * score unchecked. The search reuses the same counting and ratio helpers, swapping the decision
 * made for a comparison with a candidate score. A ratio without a denominator is passed on as
 * none.
 */
#include "internal/report/measures.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace report {
namespace {

// `decide` supplies the decision to be counted, which lets one loop serve both the decisions made
// and those a threshold would make.
Confusion count(std::span<const Decision> decisions, auto decide) {
  Confusion c;
  for (const Decision& d : decisions) {
    const bool decided = decide(d);
    if (d.reference) {
      ++(decided ? c.truePositive : c.falseNegative);
    } else {
      ++(decided ? c.falsePositive : c.trueNegative);
    }
  }
  return c;
}

std::optional<double> ratio(std::size_t part, std::size_t whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

Accuracy accuracyOf(const Confusion& c) {
  return {.precision = ratio(c.truePositive, c.truePositive + c.falsePositive),
          .recall = ratio(c.truePositive, c.truePositive + c.falseNegative),
          .f1 = ratio(2 * c.truePositive, 2 * c.truePositive + c.falsePositive + c.falseNegative)};
}

// Compares every reference apply with every reference do_not_apply, so the time grows with the
// product of the two counts. Each posting must have a score.
std::optional<double> rocAUC(std::span<const Decision> scored) {
  double wins = 0;
  std::size_t pairs = 0;
  for (const Decision& positive : scored) {
    if (!positive.reference) continue;
    for (const Decision& negative : scored) {
      if (negative.reference) continue;
      ++pairs;
      if (*positive.score > *negative.score) wins += 1;
      if (*positive.score == *negative.score) wins += 0.5;
    }
  }
  if (pairs == 0) return std::nullopt;
  return wins / static_cast<double>(pairs);
}

// Tries each distinct score as the threshold. With applies at 90 and 70 and the others at 30 and
// 10, F1 is 4/6 at 10, 4/5 at 30, 1 at 70 and 2/3 at 90, so 70 is chosen.
std::optional<Threshold> bestThreshold(std::span<const Decision> scored) {
  std::set<std::int64_t> candidates;
  for (const Decision& d : scored) candidates.insert(*d.score);
  std::optional<Threshold> best;
  for (const std::int64_t minScore : candidates) {
    const Accuracy a =
        accuracyOf(count(scored, [minScore](const Decision& d) { return *d.score >= minScore; }));
    // The recall denominator is the number of reference applies, the same for every candidate.
    // Once it is above 0 the F1 denominator is too, so dereferencing f1 below is valid.
    if (!a.recall) return std::nullopt;  // no reference apply to find
    // The set runs from low to high, so >= lets the highest of equal candidates win.
    if (!best || *a.f1 >= *best->accuracy.f1) best = Threshold{minScore, a};
  }
  return best;
}

}  // namespace

Measures Measure(std::span<const Decision> decisions) {
  Measures m;
  m.confusion = count(decisions, [](const Decision& d) { return d.decided; });
  m.agreement = ratio(m.confusion.Agreed(), m.confusion.Total()).value_or(0);
  m.accuracy = accuracyOf(m.confusion);
  std::vector<Decision> scored;
  for (const Decision& d : decisions) {
    if (d.score) scored.push_back(d);
  }
  m.rocAUC = rocAUC(scored);
  m.best = bestThreshold(scored);
  return m;
}

std::optional<double> Correlation(std::span<const std::pair<double, double>> pairs) {
  if (pairs.size() < 2) return std::nullopt;
  double meanX = 0, meanY = 0;
  for (const auto& [x, y] : pairs) meanX += x, meanY += y;
  meanX /= static_cast<double>(pairs.size());
  meanY /= static_cast<double>(pairs.size());
  double xy = 0, xx = 0, yy = 0;
  for (const auto& [x, y] : pairs) {
    xy += (x - meanX) * (y - meanY);
    xx += (x - meanX) * (x - meanX);
    yy += (y - meanY) * (y - meanY);
  }
  // A side that never varies would make the division below 0 by 0.
  if (xx == 0 || yy == 0) return std::nullopt;
  return xy / std::sqrt(xx * yy);
}

std::optional<double> Median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // For four values `half` is 2, and the middle pair is at indexes 1 and 2; for three it is 1, the
  // middle itself.
  const std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

}  // namespace report
