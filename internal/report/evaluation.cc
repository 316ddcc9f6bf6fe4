/*
 * Measures stored verdicts in two ways: each model against the user's labels, and each pair of
 * models against each other. Both ways first group the verdicts by model, then turn the postings
 * shared with the reference into decisions, from which the measures are computed, and collect the
 * disagreements with the worst first. The groups hold pointers into the caller's vector, so they
 * are valid only while it lives unchanged, whereas the results hold copies.
 */
#include "internal/report/evaluation.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

namespace report {
namespace {

// How far a verdict is from its label: 100 for the worst; an invalid score
// counts as the worst.
std::int64_t wrongness(const Disagreement& d) {
  // An apply label with score 12 gives 88, and a do_not_apply label with score 90 gives 90. An
  // invalid score gives 101, one more than a valid score can reach, so it sorts ahead of them all.
  const auto score = ValidScore(d.verdict);
  if (!score) return 101;
  return d.label ? 100 - *score : *score;
}

// The verdicts of each model, by model name.
std::map<std::string, std::vector<const repo::ModelVerdict*>> byModel(
    const std::vector<repo::ModelVerdict>& verdicts) {
  // The map's order by name carries through to the order of the evaluations and to which model of
  // a pair comes first.
  std::map<std::string, std::vector<const repo::ModelVerdict*>> models;
  for (const repo::ModelVerdict& v : verdicts) models[v.model].push_back(&v);
  return models;
}

ModelEvaluation evaluateModel(const std::string& model,
                              const std::vector<const repo::ModelVerdict*>& verdicts,
                              const Labels& labels) {
  ModelEvaluation e{.model = model};
  std::vector<Decision> decisions;
  std::vector<double> tokens, costs;
  for (const repo::ModelVerdict* v : verdicts) {
    const auto label = labels.find(v->jobID);
    // Verdicts on unlabelled postings count toward nothing here, neither the tokens nor the cost.
    if (label == labels.end()) continue;
    decisions.push_back({label->second, SaysApply(*v), ValidScore(*v)});
    if (v->tokens) tokens.push_back(static_cast<double>(*v->tokens));
    if (v->cost) costs.push_back(*v->cost);
    // The recommendation alone decides whether there is a disagreement; the score only ranks it.
    if (label->second != SaysApply(*v)) e.disagreements.push_back({label->second, *v});
  }
  e.measures = Measure(decisions);
  e.medianTokens = Median(tokens);
  // Without a known cost the mean stays unset, which also avoids a division by zero.
  if (!costs.empty()) {
    double sum = 0;
    for (double c : costs) sum += c;
    e.costPerPosting = sum / static_cast<double>(costs.size());
  }
  std::stable_sort(e.disagreements.begin(), e.disagreements.end(),
                   [](const Disagreement& a, const Disagreement& b) {
                     // Negating the distance sorts the largest first, while equal distances go by
                     // ascending job id.
                     return std::tuple(-wrongness(a), a.verdict.jobID) <
                            std::tuple(-wrongness(b), b.verdict.jobID);
                   });
  return e;
}

PairComparison compare(const std::string& first, const std::vector<const repo::ModelVerdict*>& a,
                       const std::string& second,
                       const std::vector<const repo::ModelVerdict*>& b) {
  PairComparison p{.first = first, .second = second};
  std::map<std::int64_t, const repo::ModelVerdict*> reference;
  for (const repo::ModelVerdict* v : a) reference[v->jobID] = v;
  std::vector<Decision> decisions;
  std::vector<std::pair<double, double>> scores;
  for (const repo::ModelVerdict* v : b) {
    const auto found = reference.find(v->jobID);
    if (found == reference.end()) continue;
    const repo::ModelVerdict& r = *found->second;
    // The first model's decision takes the place a label has in evaluateModel, and the score is
    // the second model's, the one being measured.
    decisions.push_back({SaysApply(r), SaysApply(*v), ValidScore(*v)});
    const auto rs = ValidScore(r), vs = ValidScore(*v);
    if (rs && vs) scores.emplace_back(static_cast<double>(*rs), static_cast<double>(*vs));
    if (SaysApply(r) != SaysApply(*v)) p.disagreements.push_back({r, *v});
  }
  p.measures = Measure(decisions);
  p.scoreCorrelation = Correlation(scores);
  const auto gap = [](const PairDisagreement& d) {
    const auto x = ValidScore(d.first), y = ValidScore(d.second);
    // As in wrongness, 101 puts a pair with an invalid score ahead of the widest valid gap, which
    // is 100.
    return x && y ? std::abs(*x - *y) : 101;
  };
  std::stable_sort(p.disagreements.begin(), p.disagreements.end(),
                   [&](const PairDisagreement& x, const PairDisagreement& y) {
                     return std::tuple(-gap(x), x.first.jobID) < std::tuple(-gap(y), y.first.jobID);
                   });
  return p;
}

}  // namespace

// The match is exact, so any other text, an empty one included, counts as do_not_apply.
bool SaysApply(const repo::ModelVerdict& v) { return v.recommendation == "apply"; }

std::optional<std::int64_t> ValidScore(const repo::ModelVerdict& v) {
  if (v.score && *v.score >= 0 && *v.score <= 100) return v.score;
  return std::nullopt;
}

Evaluation Evaluate(const std::vector<repo::ModelVerdict>& verdicts, const Labels& labels) {
  Evaluation out;
  std::map<std::int64_t, bool> covered;
  for (const auto& [model, own] : byModel(verdicts)) {
    ModelEvaluation e = evaluateModel(model, own, labels);
    // A model that assessed no labelled posting is left out. Its postings need no marking as
    // covered, since none of them has a label.
    if (e.measures.confusion.Total() == 0) continue;
    for (const repo::ModelVerdict* v : own) covered[v->jobID] = true;
    out.models.push_back(std::move(e));
  }
  for (const auto& [id, label] : labels) {
    if (!covered.contains(id)) out.unassessed.push_back(id);
  }
  return out;
}

std::vector<PairComparison> CompareModels(const std::vector<repo::ModelVerdict>& verdicts) {
  const auto models = byModel(verdicts);
  std::vector<PairComparison> pairs;
  for (auto a = models.begin(); a != models.end(); ++a) {
    // Starting after the outer model gives each pair once and never a model with itself: models a,
    // b and c give a-b, a-c and b-c, the earlier name being the reference.
    for (auto b = std::next(a); b != models.end(); ++b) {
      PairComparison p = compare(a->first, a->second, b->first, b->second);
      if (p.measures.confusion.Total() > 0) pairs.push_back(std::move(p));
    }
  }
  return pairs;
}

}  // namespace report
