/*
 * Renders the same two verdicts once as models measured against a label and once as a pair, at 80
 * and at 40 columns, and inspects the resulting text.
 */
#include "internal/report/evaluation_render.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/report/terminal.h"

namespace report {
namespace {

// Every line of the text fits the terminal, however long the stored texts,
// and none of them steers it.
TEST(RenderFindingsTextTest, FitsATerminalsWidth) {
  // The title and the model name are wider than 40 columns, the summary is wider than both widths
  // and carries an escape byte, and the company has letters of more than one byte.
  const repo::ModelVerdict verdict{
      .jobID = 12,
      .model = "vendor/a-model-with-a-rather-long-identifier-that-goes-on",
      .recommendation = "apply",
      .score = 88,
      .summary = "A long summary that goes on about the posting and the CV for well over one "
                 "line of a narrow terminal \x1b[31m so that it has to be wrapped at blanks.",
      .title = "Principal Staff Senior Software Engineer, Distributed Systems and Databases",
      .company = "Grüße und Brüder Handelsgesellschaft mbH & Co. KG",
  };
  std::vector<repo::ModelVerdict> verdicts = {verdict};
  // The second model judges the same job 12 the other way, so the pair has a shared posting to
  // disagree on.
  verdicts.push_back(verdict);
  verdicts[1].model = "vendor/cheap";
  verdicts[1].recommendation = "do_not_apply";
  verdicts[1].score = 20;
  const Evaluation evaluation = Evaluate(verdicts, {{12, false}});
  const Findings all[] = {{.models = evaluation.models}, {.pairs = CompareModels(verdicts)}};
  for (const Findings& findings : all) {
    for (int width : {80, 40}) {
      const std::string text = RenderFindingsText(findings, width);
      EXPECT_EQ(text.find('\x1b'), std::string::npos);
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        // Width is counted in columns, not bytes: "ü" takes two bytes in UTF-8 but one column.
        EXPECT_LE(ColumnsOf(Glyphs(line)), width) << line;
      }
    }
  }
}

}  // namespace
}  // namespace report
