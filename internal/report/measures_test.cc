/*
 * Checks the measures against small sets whose results can be worked out by hand. Each decision
 * lists the reference first, then the decision measured, then the score, and each confusion lists
 * true positives, false positives, false negatives and true negatives. The sets cover the cases
 * where a measure has no value as well as ordinary ones, and the second test does the same for
 * correlation and median.
 */
#include "internal/report/measures.h"

#include <gtest/gtest.h>

namespace report {
namespace {

constexpr bool kApply = true, kNo = false;

// Precision, recall, F1 as fractions worked out by hand.
Accuracy Acc(std::optional<double> precision, std::optional<double> recall,
             std::optional<double> f1) {
  return {precision, recall, f1};
}

TEST(MeasureTest, HandComputedSets) {
  // The cases separate conditions that are easy to confuse. With one class only, precision is 0/1
  // and F1 0/1, both 0, while recall is 0/0 and so none. A single apply has a best threshold but
  // no ROC area, which needs both classes. Without its score, the only apply leaves just a
  // do_not_apply among the scored postings, so both are none although the confusion counts it.
  const struct {
    const char* name;
    std::vector<Decision> decisions;
    Measures want;
  } cases[] = {
      {"perfect",
       {{kApply, kApply, 90}, {kApply, kApply, 70}, {kNo, kNo, 30}, {kNo, kNo, 10}},
       {.confusion = {2, 0, 0, 2},
        .agreement = 1,
        .accuracy = Acc(1, 1, 1),
        .rocAUC = 1,
        // 70 and 10 both find every apply; 70 alone adds no do_not_apply.
        .best = Threshold{70, Acc(1, 1, 1)}}},
      {"all wrong",
       {{kApply, kNo, 10}, {kApply, kNo, 20}, {kNo, kApply, 80}, {kNo, kApply, 90}},
       {.confusion = {0, 2, 2, 0},
        .agreement = 0,
        .accuracy = Acc(0, 0, 0),
        .rocAUC = 0,
        // At 10 everything is apply: 2 of 4 right, all applies found.
        .best = Threshold{10, Acc(2.0 / 4, 1, 4.0 / 6)}}},
      {"one class only",
       {{kNo, kNo, 40}, {kNo, kApply, 60}},
       {.confusion = {0, 1, 0, 1},
        .agreement = 1.0 / 2,
        .accuracy = Acc(0, std::nullopt, 0),
        .rocAUC = std::nullopt,
        .best = std::nullopt}},
      {"ties in score",
       {{kApply, kApply, 50}, {kNo, kApply, 50}, {kApply, kApply, 80}},
       {.confusion = {2, 1, 0, 0},
        .agreement = 2.0 / 3,
        .accuracy = Acc(2.0 / 3, 1, 4.0 / 5),
        // 80 over 50 wins, 50 against 50 counts half: (1 + 0.5) / 2.
        .rocAUC = 0.75,
        .best = Threshold{50, Acc(2.0 / 3, 1, 4.0 / 5)}}},
      {"a single posting",
       {{kApply, kApply, 72}},
       {.confusion = {1, 0, 0, 0},
        .agreement = 1,
        .accuracy = Acc(1, 1, 1),
        .rocAUC = std::nullopt,
        .best = Threshold{72, Acc(1, 1, 1)}}},
      {"an invalid score counts in the matrix only",
       {{kApply, kApply, std::nullopt}, {kNo, kNo, 20}},
       {.confusion = {1, 0, 0, 1},
        .agreement = 1,
        .accuracy = Acc(1, 1, 1),
        .rocAUC = std::nullopt,
        .best = std::nullopt}},
      {"none", {}, {.accuracy = Acc(std::nullopt, std::nullopt, std::nullopt)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are compared one by one so that a failure names the measure that is off.
    const Measures got = Measure(c.decisions);
    EXPECT_EQ(got.confusion, c.want.confusion);
    // Exact comparison of doubles works here because the wanted fractions divide the same whole
    // numbers as the code does.
    EXPECT_EQ(got.agreement, c.want.agreement);
    EXPECT_EQ(got.accuracy, c.want.accuracy);
    EXPECT_EQ(got.rocAUC, c.want.rocAUC);
    EXPECT_EQ(got.best, c.want.best);
  }
}

TEST(MeasureTest, CorrelationAndMedian) {
  using Pairs = std::vector<std::pair<double, double>>;
  // In the third case both means are 2 and the deviations are (-1,-1), (0,1) and (1,0): the
  // products sum to 1 and each side's squares to 2, giving 1/2. The last two have too few pairs
  // and a side that never varies.
  const struct {
    Pairs pairs;
    std::optional<double> want;
  } correlations[] = {
      {{{1, 2}, {2, 4}, {3, 6}}, 1},
      {{{1, 3}, {2, 2}, {3, 1}}, -1},
      {{{1, 1}, {2, 3}, {3, 2}}, 0.5},
      {{{1, 1}}, std::nullopt},
      {{{1, 5}, {2, 5}}, std::nullopt},
  };
  for (const auto& c : correlations) {
    const auto got = Correlation(c.pairs);
    // Presence is compared first, so the dereferences below happen only when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << testing::PrintToString(c.pairs);
    if (got) {
      // Allows for the rounding of the square root and the division.
      EXPECT_DOUBLE_EQ(*got, *c.want) << testing::PrintToString(c.pairs);
    }
  }
  EXPECT_EQ(Median({}), std::nullopt);
  EXPECT_EQ(Median({3, 1, 2}), 2);
  // Sorted, the values are 1, 2, 3, 4, and the middle two average 2.5; the input order shows that
  // the function sorts for itself.
  EXPECT_EQ(Median({4, 1, 3, 2}), 2.5);
}

}  // namespace
}  // namespace report
