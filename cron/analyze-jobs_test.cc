#include "cron/analyze-jobs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/log.h"

namespace cron {
namespace {

using common::Error;
using common::Result;
using common::Status;

services::JobAnalysisResult Verdict(std::string recommendation, std::int64_t score) {
  services::JobAnalysisResult r;
  r.Recommendation = std::move(recommendation);
  r.ConfidenceScore = score;
  return r;
}

struct FakeJobStore : repo::JobStore {
  Result<std::vector<domain::Job>> jobs = std::vector<domain::Job>{};
  std::set<std::int64_t> failingUpdates;
  std::vector<std::pair<std::int64_t, domain::JobStatus>> updates;
  int reads = 0;

  Result<std::vector<domain::Job>> GetJobsByStatus(domain::JobStatus status) override {
    EXPECT_EQ(status, domain::JobStatusPending);
    ++reads;
    return jobs;
  }
  Status UpdateJobStatus(std::int64_t id, domain::JobStatus status) override {
    updates.emplace_back(id, status);
    if (failingUpdates.contains(id)) return common::Fail("update refused");
    return {};
  }
};

struct FakeDescriptions : repo::JobDescriptionStore {
  std::map<std::int64_t, Result<repo::StoredDescription>> byID;

  Result<repo::StoredDescription> GetJobDescriptionByJobID(std::int64_t id) override {
    auto it = byID.find(id);
    if (it == byID.end()) return repo::StoredDescription{};
    return it->second;
  }
};

struct FakeAssessment : services::FitAssessment {
  std::map<std::int64_t, Result<services::JobAnalysisResult>> byID;
  mutable std::vector<std::pair<std::string, domain::JobDescription>> asked;

  Result<services::JobAnalysisResult> AnalyzeJobDescription(
      const std::string& cv, const domain::JobDescription& jobDesc) const override {
    asked.emplace_back(cv, jobDesc);
    auto it = byID.find(jobDesc.JobID);
    if (it == byID.end()) {
      return Verdict("apply", 80);
    }
    return it->second;
  }
};

struct FakePublisher : rabbitmq::Publisher {
  std::vector<std::string> calls;
  bool fail = false;

  Status Publish(std::string_view routingKey, std::string_view exchange,
                 std::string_view data) override {
    calls.push_back(std::string(exchange) + " " + std::string(routingKey) + " " +
                    std::string(data));
    if (fail) return common::Fail("error publishing message: broker gone");
    return {};
  }
};

class AnalyzeJobsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("analyze-jobs-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    cvPath_ = (dir_ / "cv.txt").string();
    WriteCV("Ten years of C++.\n");
    common::SetLogSink([this](const std::string& line) {
      lines_.push_back(line.substr(20, line.size() - 21));  // drop time, LF
    });
  }
  void TearDown() override {
    common::SetLogSink({});
    std::filesystem::remove_all(dir_);
  }

  void WriteCV(const std::string& text) { std::ofstream(cvPath_) << text; }

  static std::vector<domain::Job> Jobs(std::initializer_list<std::int64_t> ids) {
    std::vector<domain::Job> jobs;
    for (std::int64_t id : ids) {
      jobs.emplace_back();
      jobs.back().ID = id;
    }
    return jobs;
  }

  // Runs one pass; `withBroker` decides whether the analyzer has a client.
  Status Run(bool withBroker = true) {
    auto store = std::make_unique<FakeJobStore>(std::move(store_));
    auto descriptions = std::make_unique<FakeDescriptions>(std::move(descriptions_));
    auto assessment = std::make_unique<FakeAssessment>(std::move(assessment_));
    std::unique_ptr<FakePublisher> publisher;
    if (withBroker) publisher = std::make_unique<FakePublisher>(std::move(publisher_));
    storeView_ = store.get();
    assessmentView_ = assessment.get();
    publisherView_ = publisher.get();
    // The analyzer stays alive after the pass so the views stay valid.
    analyzer_ = std::make_unique<JobAnalyzer>(std::move(store), std::move(descriptions),
                                              std::move(assessment), std::move(publisher), cvPath_);
    return analyzer_->AnalyzeJobs();
  }

  std::filesystem::path dir_;
  std::string cvPath_;
  std::vector<std::string> lines_;
  FakeJobStore store_;
  FakeDescriptions descriptions_;
  FakeAssessment assessment_;
  FakePublisher publisher_;
  FakeJobStore* storeView_ = nullptr;
  FakeAssessment* assessmentView_ = nullptr;
  FakePublisher* publisherView_ = nullptr;
  std::unique_ptr<JobAnalyzer> analyzer_;
};

using Updates = std::vector<std::pair<std::int64_t, domain::JobStatus>>;
using Lines = std::vector<std::string>;

TEST_F(AnalyzeJobsTest, EachOutcomeLogsItsLinesAndWritesItsStatus) {
  struct Case {
    std::string name;
    bool withBroker;
    bool publishFails;
    bool descriptionFails;
    bool assessmentFails;
    bool updateFails;
    Lines lines;
    domain::JobStatus status;
  };
  const std::string verdict = "Analysis result for job 7: Recommendation=apply, Score=80";
  const Case cases[] = {
      {"assessed and published",
       true,
       false,
       false,
       false,
       false,
       {verdict, "Successfully analyzed job 7"},
       domain::JobStatusAnalyzed},
      {"no broker client",
       false,
       false,
       false,
       false,
       false,
       {verdict, "Successfully analyzed job 7"},
       domain::JobStatusAnalyzed},
      {"publishing failed",
       true,
       true,
       false,
       false,
       false,
       {verdict,
        "Warning: Failed to publish CV analysis message: error publishing message: broker gone",
        "Successfully analyzed job 7"},
       domain::JobStatusAnalyzed},
      {"status update failed",
       true,
       false,
       false,
       false,
       true,
       {verdict, "Error updating job status to analyzed: update refused",
        "Successfully analyzed job 7"},
       domain::JobStatusAnalyzed},
      {"description failed",
       true,
       false,
       true,
       false,
       false,
       {"Error analyzing job 7: error fetching job description: boom"},
       domain::JobStatusError},
      {"assessment failed",
       true,
       false,
       false,
       true,
       false,
       {"Error analyzing job 7: failed to execute completion: down"},
       domain::JobStatusError},
      {"assessment and update failed",
       true,
       false,
       false,
       true,
       true,
       {"Error analyzing job 7: failed to execute completion: down",
        "Error updating job status to error: update refused"},
       domain::JobStatusError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    store_ = FakeJobStore{};
    store_.jobs = Jobs({7});
    if (c.updateFails) store_.failingUpdates = {7};
    descriptions_ = FakeDescriptions{};
    if (c.descriptionFails) {
      descriptions_.byID.emplace(7, common::Fail("error fetching job description: boom"));
    }
    assessment_ = FakeAssessment{};
    if (c.assessmentFails) {
      assessment_.byID.emplace(7, common::Fail("failed to execute completion: down"));
    }
    publisher_ = FakePublisher{};
    publisher_.fail = c.publishFails;

    ASSERT_TRUE(Run(c.withBroker).has_value());

    Lines want = {"Found 1 jobs to analyze"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines_, want);
    EXPECT_EQ(storeView_->updates, (Updates{{7, c.status}}));
    const bool assessed = !c.descriptionFails && !c.assessmentFails;
    if (c.withBroker) {
      EXPECT_EQ(publisherView_->calls,
                assessed ? Lines{R"(scraper_exchange cv.analyze {"jobID":7})"} : Lines{});
    }
    const PassStats& stats = analyzer_->stats();
    EXPECT_EQ(stats.found, 1);
    EXPECT_EQ(stats.updateFailed, c.updateFails ? 1 : 0);
    EXPECT_EQ(stats.analyzed, !c.updateFails && c.status == domain::JobStatusAnalyzed ? 1 : 0);
    EXPECT_EQ(stats.errors, !c.updateFails && c.status == domain::JobStatusError ? 1 : 0);
    EXPECT_EQ(stats.publishFailures, c.publishFails ? 1 : 0);
  }
}

TEST_F(AnalyzeJobsTest, ThreeJobsWhereTheSecondFails) {
  store_.jobs = Jobs({3, 1, 2});
  assessment_.byID.emplace(1, common::Fail("failed to parse JSON response: bad"));
  assessment_.byID.emplace(2, Verdict("do_not_apply", 150));

  ASSERT_TRUE(Run().has_value());

  EXPECT_EQ(lines_, (Lines{
                        "Found 3 jobs to analyze",
                        "Analysis result for job 3: Recommendation=apply, Score=80",
                        "Successfully analyzed job 3",
                        "Error analyzing job 1: failed to parse JSON response: bad",
                        "Analysis result for job 2: Recommendation=do_not_apply, Score=150",
                        "Successfully analyzed job 2",
                    }));
  EXPECT_EQ(storeView_->updates, (Updates{{3, domain::JobStatusAnalyzed},
                                          {1, domain::JobStatusError},
                                          {2, domain::JobStatusAnalyzed}}));
  EXPECT_EQ(publisherView_->calls.size(), 2u);
}

TEST_F(AnalyzeJobsTest, HandsTheAssessmentTheCVAndTheStoredDescription) {
  WriteCV(std::string("cv with \0 byte\n", 15));
  store_.jobs = Jobs({5, 6});
  descriptions_.byID.emplace(5, repo::StoredDescription{.description = "Backend role",
                                                        .criteria = {{"seniority", "Senior"}}});

  ASSERT_TRUE(Run().has_value());

  ASSERT_EQ(assessmentView_->asked.size(), 2u);
  const auto& [cv, first] = assessmentView_->asked[0];
  EXPECT_EQ(cv, std::string("cv with \0 byte\n", 15));
  EXPECT_EQ(first.JobID, 5);
  EXPECT_EQ(first.Description, "Backend role");
  EXPECT_EQ(first.Criteria, (std::map<std::string, std::string>{{"seniority", "Senior"}}));
  // A posting without a stored description is assessed with an empty one.
  const auto& second = assessmentView_->asked[1].second;
  EXPECT_EQ(second.JobID, 6);
  EXPECT_EQ(second.Description, "");
  EXPECT_TRUE(second.Criteria.empty());
}

TEST_F(AnalyzeJobsTest, NoPendingJobsStillReadsTheCV) {
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(lines_, (Lines{"Found 0 jobs to analyze"}));

  lines_.clear();
  std::filesystem::remove(cvPath_);
  store_ = FakeJobStore{};
  auto s = Run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "open " + cvPath_ + ": No such file or directory");
  EXPECT_EQ(lines_, (Lines{"Found 0 jobs to analyze"}));
}

TEST_F(AnalyzeJobsTest, MissingCVStopsThePassBeforeAnyJob) {
  std::filesystem::remove(cvPath_);
  store_.jobs = Jobs({1, 2});
  ASSERT_FALSE(Run().has_value());
  EXPECT_TRUE(storeView_->updates.empty());
  EXPECT_TRUE(assessmentView_->asked.empty());
}

TEST_F(AnalyzeJobsTest, ReadFailureIsReturnedUnchangedAndLogsNothing) {
  store_.jobs = common::Fail("converting NULL to string is unsupported");
  auto s = Run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "converting NULL to string is unsupported");
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace cron
