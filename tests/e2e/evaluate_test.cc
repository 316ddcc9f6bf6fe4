// `fitsweep --evaluate` run as a command against a seeded table of
// assessments by two models, and its HTML page in a headless browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "testing/must.h"
#include "testing/process.h"
#include "tests/e2e/command_test.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using fitsweep_testing::Must;
using fitsweep_testing::RunResult;
using nlohmann::json;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kArtifacts[] = FITSWEEP_ARTIFACTS_DIR;

class EvaluateTest : public CommandTest {
 protected:
  // Four postings, p1 and p2 worth applying to, p3 and p4 not; the latest
  // verdict of each model:
  //   big:   p1 apply 90 (an older row said do_not_apply), p2 apply 80 (a
  //          later failure has no verdict), p3 do_not_apply 30, p4
  //          do_not_apply 20 two days ago
  //   small: p1 apply 70, p2 do_not_apply 40, p3 apply 65; never p4
  void SetUp() override {
    CommandTest::SetUp();
    labels_ = root_ / "labels.csv";
    for (const char* title : {"p1", "p2", "p3", "p4"}) {
      ids_[title] = Must(db_->AddJob(title, "Any", "NULL", 1));
    }
    const auto row = [&](const char* posting, const char* model, const char* ago,
                         const char* outcome, const char* recommendation, const char* score) {
      return "(" + std::to_string(ids_[posting]) + ", now() - interval '" + ago + "', '" + model +
             "', '" + outcome + "', " + recommendation + ", " + score + ", 'summary of " +
             posting + " by " + model + "', 700, 120, " +
             (std::string(model) == "big" ? "0.002" : "0.0004") + ")";
    };
    Must(db_->admin().Exec(
        "INSERT INTO job_assessments (job_id, assessed_at, model, outcome, recommendation,"
        " confidence_score, summary, prompt_tokens, completion_tokens, cost) VALUES " +
        row("p1", "big", "3 days", "analyzed", "'do_not_apply'", "10") + "," +
        row("p1", "big", "1 hour", "analyzed", "'apply'", "90") + "," +
        row("p2", "big", "1 hour", "analyzed", "'apply'", "80") + "," +
        row("p2", "big", "5 minutes", "error", "NULL", "NULL") + "," +
        row("p3", "big", "1 hour", "analyzed", "'do_not_apply'", "30") + "," +
        row("p4", "big", "2 days", "analyzed", "'do_not_apply'", "20") + "," +
        row("p1", "small", "10 minutes", "analyzed", "'apply'", "70") + "," +
        row("p2", "small", "10 minutes", "analyzed", "'do_not_apply'", "40") + "," +
        row("p3", "small", "10 minutes", "analyzed", "'apply'", "65")));
    WriteFile(labels_, "\xEF\xBB\xBFjob_id,title,label\r\n" + Id("p1") + ",p1,apply\r\n" +
                           Id("p2") + ",p2,Apply\r\n" + Id("p3") + ",p3,do_not_apply\r\n" +
                           Id("p4") + ",p4,do_not_apply\r\n999,gone,apply\r\n");
  }

  std::string Id(const char* posting) { return std::to_string(ids_[posting]); }

  RunResult Evaluate(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"--evaluate"};
    args.insert(args.end(), flags.begin(), flags.end());
    return Run(db_->Env(), args);
  }

  json EvaluateJSON(const std::vector<std::string>& flags) {
    std::vector<std::string> all = flags;
    all.insert(all.end(), {"--format", "json"});
    const RunResult run = Evaluate(all);
    EXPECT_EQ(run.exitCode, 0) << testing::PrintToString(run.lines);
    return json::parse(run.out);
  }

  std::unique_ptr<TestDatabase> db_ = SharedDatabase();
  std::map<std::string, long> ids_;
  fs::path labels_;
};

TEST_F(EvaluateTest, EachModelAgainstTheLabels) {
  const RunResult run = Evaluate({labels_.string()});
  ASSERT_EQ(run.exitCode, 0) << testing::PrintToString(run.lines);
  // The two log lines of the env files, then one plain line.
  EXPECT_EQ(run.lines.size(), 3u) << testing::PrintToString(run.lines);
  EXPECT_EQ(run.lines.back(), "1 labelled posting has no stored assessment: 999");
  EXPECT_EQ(run.out.substr(run.out.find("small:")),
            "small: 3 labelled postings assessed\n"
            "  Agreement             33% (1 of 3)\n"
            "  Precision of apply    0.50\n"
            "  Recall of apply       0.50\n"
            "  F1 of apply           0.50\n"
            "  ROC AUC of the score  0.50\n"
            "  Best --min-score      40: F1 0.80, precision 0.67, recall 1.00\n"
            "  Median tokens         820\n"
            "  Cost per posting      0.0004\n"
            "                          label apply  label do_not_apply\n"
            "  verdict apply                     1                   1\n"
            "  verdict do_not_apply              1                   0\n"
            "  Disagreements, worst first:\n"
            "  " + Id("p3") + "  label do_not_apply, verdict apply, score 65\n"
            "      p3 — Acme\n"
            "      summary of p3 by small\n"
            "  " + Id("p2") + "  label apply, verdict do_not_apply, score 40\n"
            "      p2 — Acme\n"
            "      summary of p2 by small\n");

  const json models = EvaluateJSON({labels_.string()})["models"];
  ASSERT_EQ(models.size(), 2u) << models;
  EXPECT_EQ(models[0]["model"], "big");
  EXPECT_EQ(models[0]["postings"], 4);
  EXPECT_EQ(models[0]["agreement"], 1.0);
  EXPECT_EQ(models[0]["roc_auc"], 1.0);
  EXPECT_EQ(models[0]["best_min_score"]["min_score"], 80);
  EXPECT_EQ(models[0]["disagreements"], json::array());
  EXPECT_EQ(models[1]["confusion"], json::parse(R"({"true_positive": 1, "false_positive": 1,
                                                   "false_negative": 1, "true_negative": 0})"));
}

TEST_F(EvaluateTest, FiltersAndFormats) {
  // --since keeps a model's latest verdict only when it is recent.
  const json recent = EvaluateJSON({labels_.string(), "--since", "1d"})["models"];
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["postings"], 3);
  const json small = EvaluateJSON({labels_.string(), "--model=small"})["models"];
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0]["model"], "small");

  const RunResult csv = Evaluate({labels_.string(), "--format", "csv", "--model", "small"});
  ASSERT_EQ(csv.exitCode, 0);
  EXPECT_EQ(csv.out,
            "model,postings,agreement,true_positive,false_positive,false_negative,true_negative,"
            "precision,recall,f1,roc_auc,best_min_score,best_f1,median_tokens,cost_per_posting\r\n"
            "small,3,0.333333,1,1,1,0,0.5,0.5,0.5,0.5,40,0.8,820,0.0004\r\n"
            "\r\n"
            "model,job_id,title,company,reference,reference_score,verdict,score,summary\r\n"
            "small," + Id("p3") + ",p3,Acme,do_not_apply,,apply,65,summary of p3 by small\r\n"
            "small," + Id("p2") + ",p2,Acme,apply,,do_not_apply,40,summary of p2 by small\r\n");

  // The report, too, can show one model's latest verdicts.
  const RunResult report = Run(db_->Env(), {"--report", "--all", "--model", "small",
                                            "--format", "json"});
  ASSERT_EQ(report.exitCode, 0);
  std::vector<std::string> shown;
  for (const json& e : json::parse(report.out)) {
    shown.push_back(e["title"].get<std::string>() + " " + e["model"].get<std::string>());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"p1 small", "p3 small", "p2 small"}));
}

TEST_F(EvaluateTest, TwoModelsAgainstEachOther) {
  const json pairs = EvaluateJSON({"--agreement"})["pairs"];
  ASSERT_EQ(pairs.size(), 1u) << pairs;
  const json& p = pairs[0];
  EXPECT_EQ(p["models"], (json{"big", "small"}));
  EXPECT_EQ(p["postings"], 3);
  EXPECT_EQ(p["confusion"], json::parse(R"({"true_positive": 1, "false_positive": 1,
                                            "false_negative": 1, "true_negative": 0})"));
  // Scores (90, 70), (80, 40), (30, 65), worked out by hand.
  EXPECT_NEAR(p["score_correlation"].get<double>(), -0.2097, 1e-4);
  ASSERT_EQ(p["disagreements"].size(), 2u);
  EXPECT_EQ(p["disagreements"][0]["job_id"], ids_["p2"]);  // 40 apart, then 35
  EXPECT_EQ(p["disagreements"][0]["verdicts"][1],
            json::parse(R"({"model": "small", "verdict": "do_not_apply", "score": 40,
                            "summary": "summary of p2 by small"})"));

  const RunResult text = Evaluate({"--agreement"});
  EXPECT_NE(text.out.find("big and small: 3 postings assessed by both\n"
                          "  Agreement             33% (1 of 3)\n"
                          "  Score correlation     -0.21\n"),
            std::string::npos)
      << text.out;
}

TEST_F(EvaluateTest, BadInputExitsWithOneLine) {
  // Each case its own file, written before any runs.
  int files = 0;
  std::string name;
  const auto labels = [&](const std::string& text) {
    name = (root_ / ("labels-" + std::to_string(files++) + ".csv")).string();
    WriteFile(name, text);
    return name;
  };
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string missing = (root_ / "none.csv").string();
  std::vector<Case> cases = {
      {{missing}, "fitsweep: " + missing + ": cannot read: No such file or directory"}};
  cases.push_back({{labels("id,label\n1,apply\n")},
                   "fitsweep: " + name + " line 1: no column \"job_id\""});
  cases.push_back({{labels("job_id,label\n1,yes\n")},
                   "fitsweep: " + name +
                       " line 2: label \"yes\" is neither apply nor do_not_apply"});
  cases.push_back({{labels("job_id,label\n1.5,apply\n")},
                   "fitsweep: " + name + " line 2: job_id \"1.5\" is not a whole number"});
  cases.push_back(
      {{labels("job_id,label\n1,apply\n1,do_not_apply\n")},
       "fitsweep: " + name + " line 3: job 1 is labelled do_not_apply here and apply on line 2"});
  for (const Case& c : cases) {
    const RunResult run = Evaluate(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.lines, (Lines{c.line}));
    EXPECT_EQ(run.out, "");
  }
  const RunResult neither = Evaluate({"--since", "1d"});
  EXPECT_EQ(neither.exitCode, 2);
  EXPECT_EQ(neither.lines, (Lines{"fitsweep: --evaluate needs a labels file (CSV with job_id and "
                                  "label) or --agreement",
                                  "Run 'fitsweep --help' for usage."}));

  Must(db_->admin().Exec("DROP TABLE job_assessments"));
  const RunResult run = Evaluate({"--agreement"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.lines.back(),
            "fitsweep: table job_assessments does not exist (runs store their assessments "
            "there when FITSWEEP_STORE_VERDICTS is on)");
}

// The page as a browser renders it: one section per model with its matrix
// as a table and a card per disagreement. Screenshots are kept beside the
// build.
TEST_F(EvaluateTest, HTMLPageInAHeadlessBrowser) {
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: run scripts/install-deps";
  Must(db_->admin().Exec("UPDATE job_assessments SET summary = '<script>document.body."
                         "setAttribute(''data-ran'',''yes'')</script> & more' WHERE model = 'small'"));
  const RunResult run = Evaluate({labels_.string(), "--format", "html"});
  ASSERT_EQ(run.exitCode, 0);
  const fs::path page = root_ / "evaluation.html";
  WriteFile(page, run.out);
  const std::string dom = Browse(page, "--dump-dom");
  const auto count = [&](const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(dom.begin(), dom.end(), re), std::sregex_iterator());
  };
  EXPECT_EQ(count("<main>"), 1) << dom;
  EXPECT_EQ(count("<section "), 2);
  EXPECT_EQ(count("<table class=\"matrix\">"), 2);
  EXPECT_EQ(count("<caption>Confusion matrix: verdict by label</caption>"), 2);
  EXPECT_EQ(count("<th scope=\"row\">verdict apply</th><td>1</td><td>1</td>"), 1);
  EXPECT_EQ(count("<article class=\"card\">"), 2);
  EXPECT_NE(dom.find("1 labelled posting has no stored assessment: 999"), std::string::npos);
  EXPECT_EQ(dom.find("data-ran=\"yes\""), std::string::npos) << "a stored script ran";
  EXPECT_NE(dom.find("&lt;script&gt;document.body"), std::string::npos);

  Screenshots(page, kArtifacts, "evaluation");
}

}  // namespace
}  // namespace e2e
