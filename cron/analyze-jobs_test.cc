/*
 * Runs whole JobAnalyzer passes against in-memory fakes of the job store, description store,
 * ledger, assessor and publisher, then checks the log lines, status writes, messages and counters
 * they leave. A test fills the fixture's fakes and calls Run, which moves them into a new analyzer
 * and keeps raw pointers to the moved objects; results are read through those pointers, not
 * through the fixture's fakes. A test that runs twice therefore assigns fresh fakes before the
 * second pass. The fakes share one mutex, one condition variable and one event list, so that a
 * test can hold a posting back until another has got somewhere and can check order across fakes.
 */
#include "cron/analyze-jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "common/log.h"

namespace cron {
namespace {

using common::Error;
using common::Result;
using common::Status;

// Run gives the analyzer a clock that returns this constant, so a recorded assessment can be
// compared whole, its time included.
const domain::Timestamp kNow = domain::Timestamp(std::chrono::seconds(1760172405));

// Sets just the two fields that the verdict's log line prints; the rest keep their defaults.
services::JobAnalysisResult Verdict(std::string recommendation, std::int64_t score) {
  services::JobAnalysisResult r;
  r.Recommendation = std::move(recommendation);
  r.ConfidenceScore = score;
  return r;
}

// Guards the fakes' records: a pass may call them from several workers.
std::mutex fakeMu;
// Signalled whenever a fake records a release or a question.
std::condition_variable fakeChanged;
// The records, announcements and releases of the pass, in order.
std::vector<std::string> events;

// Answers with whatever the test put in `jobs`: a list, or an error that stands for a failed read.
struct FakeJobStore : repo::JobStore {
  Result<std::deque<domain::Job>> jobs = std::deque<domain::Job>{};
  int reads = 0;

  Result<std::deque<domain::Job>> GetJobsByStatus(domain::JobStatus status) override {
    // A wrong status marks the test as failed but doesn't end the call, so the pass still gets its
    // postings.
    EXPECT_EQ(status, domain::JobStatusPending);
    ++reads;
    return jobs;
  }
};

// A lease that notes its end in `released`.
struct FakeLease : repo::Lease {
  repo::ClaimOutcome outcome;
  // Points into the ledger that made the lease, so the lease has to end before that ledger is
  // destroyed.
  std::vector<std::int64_t>* released = nullptr;  // set for a claimed one
  std::int64_t id = 0;

  FakeLease(repo::ClaimOutcome o, std::vector<std::int64_t>* r, std::int64_t i)
      : outcome(o), released(r), id(i) {}
  // Takes fakeMu, which isn't recursive: a claimed lease must not be destroyed by a thread that
  // already holds it.
  ~FakeLease() override {
    if (released == nullptr) return;
    std::lock_guard lock(fakeMu);
    released->push_back(id);
    events.push_back("release " + std::to_string(id));
    // Wakes the assessments that wait for a release, as postings 1 and 3 do in the account refusal
    // test.
    fakeChanged.notify_all();
  }
  repo::ClaimOutcome Outcome() const override { return outcome; }
};

// Keeps records and claims in memory. The sets of ids choose which postings fail or are refused;
// an id in none of them is claimed and recorded normally.
struct FakeLedger : repo::PostingLedger {
  // Records: the ids whose record fails, with `failure`; each posting's
  // status and whole assessment as recorded, in order.
  std::set<std::int64_t> failingUpdates;
  std::string failure = "update refused";
  std::vector<std::pair<std::int64_t, domain::JobStatus>> updates;
  std::vector<repo::Assessment> recorded;
  // Claims: ids that another run holds, that are no longer pending, or
  // whose claim fails; and the ids claimed and released, in order.
  std::set<std::int64_t> heldElsewhere, noLongerPending, failingClaims;
  std::vector<std::int64_t> claimed, released;

  // Ids whose record finds that another run wrote them while the claim was
  // lost.
  std::set<std::int64_t> lostToAnotherRun;

  // Notes the attempt first, then gives up the lease, and decides last whether the write failed. A
  // failing or lost write therefore still appears in `updates` and `recorded`, and its lease is
  // released all the same.
  Result<repo::Recorded> Record(const repo::Assessment& a,
                                std::unique_ptr<repo::Lease> lease) override {
    {
      // The lock ends with this inner block because the lease's destructor below takes the same
      // mutex; holding it across the reset would deadlock.
      std::lock_guard lock(fakeMu);
      updates.emplace_back(a.jobID, a.Status());
      events.push_back("record " + std::to_string(a.jobID));
      recorded.push_back(a);
    }
    // Ending the lease here, not when the parameter goes out of scope in the caller, fixes the
    // order "record 3", "release 3" before anything the pass does after Record returns.
    lease.reset();
    if (failingUpdates.contains(a.jobID)) return common::Fail(failure);
    return repo::Recorded{.lostToAnotherRun = lostToAnotherRun.contains(a.jobID), .announcement = {}};
  }
  Result<std::optional<repo::ReusableVerdict>> FindReusable(std::string_view,
                                                            std::int64_t) override {
    // No posting finds a stored verdict here, so nothing can stand in for a request.
    return std::nullopt;
  }
  // A failed claim is an error value, while a refused one is a lease whose outcome says why. An id
  // in both refusal sets comes out as no longer pending, since that check runs last.
  Result<std::unique_ptr<repo::Lease>> Claim(std::int64_t id) override {
    std::lock_guard lock(fakeMu);
    if (failingClaims.contains(id)) return common::Fail("server closed the connection");
    auto outcome = repo::ClaimOutcome::kClaimed;
    if (heldElsewhere.contains(id)) outcome = repo::ClaimOutcome::kHeldElsewhere;
    if (noLongerPending.contains(id)) outcome = repo::ClaimOutcome::kNoLongerPending;
    if (outcome != repo::ClaimOutcome::kClaimed) {
      // The null list keeps the destructor from noting a release for a posting that was never
      // claimed.
      return std::make_unique<FakeLease>(outcome, nullptr, id);
    }
    claimed.push_back(id);
    return std::make_unique<FakeLease>(outcome, &released, id);
  }
};

// Looks descriptions up without fakeMu, which holds as long as `byID` isn't changed while a pass
// runs.
struct FakeDescriptions : repo::JobDescriptionStore {
  std::map<std::int64_t, Result<repo::StoredDescription>> byID;

  Result<repo::StoredDescription> GetJobDescriptionByJobID(std::int64_t id) override {
    auto it = byID.find(id);
    // An unknown id is not an error: it gives an empty description, so tests that don't care about
    // descriptions need to set nothing.
    if (it == byID.end()) return repo::StoredDescription{};
    return it->second;
  }
};

// Answers from `byID`, with a default verdict for other postings, and can hold an answer back so
// that a test controls which postings overlap.
struct FakeAssessment : services::FitAssessment {
  std::map<std::int64_t, Result<services::JobAnalysisResult>> byID;
  // What the chat requests for a posting came to; none by default.
  std::map<std::int64_t, services::AssessmentReport> reports;
  // Mutable because the interface's method is const, yet the fake has to note its questions.
  mutable std::vector<std::pair<std::string, domain::JobDescription>> asked;
  // Before answering for a posting, wait until its condition holds; it is
  // checked with fakeMu held.
  std::map<std::int64_t, std::function<bool()>> waitUntil;

  Result<services::JobAnalysisResult> AnalyzeJobDescription(
      const std::string& cv, const domain::JobDescription& jobDesc,
      services::AssessmentReport* report) const override {
    // A unique_lock, not a lock_guard, because the wait below must release the mutex while it
    // blocks; otherwise no other worker could record the event being waited for.
    std::unique_lock lock(fakeMu);
    // Noted before any waiting, so that another posting's condition can see that this one has been
    // asked.
    asked.emplace_back(cv, jobDesc);
    fakeChanged.notify_all();
    if (auto w = waitUntil.find(jobDesc.JobID); w != waitUntil.end()) {
      // The condition runs with fakeMu held, so it may read the fakes' lists directly but must not
      // lock the mutex itself. A condition that never comes true hangs the test.
      fakeChanged.wait(lock, w->second);
    }
    // The report is optional for the caller. A posting without an entry leaves the caller's report
    // as it was passed in.
    if (auto r = reports.find(jobDesc.JobID); r != reports.end() && report != nullptr) {
      *report = r->second;
    }
    auto it = byID.find(jobDesc.JobID);
    if (it == byID.end()) {
      // This default is where "Recommendation=apply, Score=80" in the expected lines comes from.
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
    std::lock_guard lock(fakeMu);
    // Stored as exchange, routing key and data with spaces between, which is not the order of the
    // parameters.
    calls.push_back(std::string(exchange) + " " + std::string(routingKey) + " " +
                    std::string(data));
    events.push_back("publish " + std::string(data));
    // The call is noted before it fails, so a failed publish still counts as an attempt in `calls`
    // and `events`.
    if (fail) return common::Fail("error publishing message: broker gone");
    return {};
  }
};

class AnalyzeJobsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("analyze-jobs-test-" + std::to_string(::getpid()));
    // An existing directory is no error, which matters because one test calls SetUp again in a
    // loop.
    std::filesystem::create_directories(dir_);
    cvPath_ = (dir_ / "cv.txt").string();
    WriteCV("Ten years of C++.\n");
    // The event list is global and outlives the fixture, so entries of an earlier test would
    // otherwise show up in this one.
    events.clear();
    common::SetLogSink([this](const std::string& line) {
      // Cuts 20 characters from the front and one from the end: a line of 45 characters keeps 45 -
      // 21 = 24, from index 20 to 43. A line shorter than 20 characters would make substr throw.
      lines_.push_back(line.substr(20, line.size() - 21));  // drop time, LF
    });
  }
  void TearDown() override {
    // The sink captures `this`, so it has to be replaced before the fixture is destroyed.
    common::SetLogSink({});
    std::filesystem::remove_all(dir_);
  }

  // The temporary stream closes at the end of the statement, so the file is complete on return.
  // Earlier content is replaced, and zero bytes in `text` are written too, because the string's
  // size decides the length.
  void WriteCV(const std::string& text) { std::ofstream(cvPath_) << text; }

  // Keeps the order of the ids, which is the order the store hands the postings out in; other
  // fields stay at their defaults.
  static std::deque<domain::Job> Jobs(std::initializer_list<std::int64_t> ids) {
    std::deque<domain::Job> jobs;
    for (std::int64_t id : ids) {
      jobs.emplace_back();
      jobs.back().ID = id;
    }
    return jobs;
  }

  // Runs one pass; `withBroker` decides whether the analyzer has a broker,
  // `startThread` how its worker threads start.
  Status Run(bool withBroker = true, int concurrency = 1, ThreadStarter startThread = StartThread) {
    // Moving leaves the fixture's fakes in a moved-from state, hence the fresh assignments before
    // another Run in the same test.
    auto jobStore = std::make_unique<FakeJobStore>(std::move(store_));
    auto descriptions = std::make_unique<FakeDescriptions>(std::move(descriptions_));
    auto assessment = std::make_unique<FakeAssessment>(std::move(assessment_));
    auto ledger = std::make_unique<FakeLedger>(std::move(ledger_));
    std::unique_ptr<rabbitmq::Publisher> publisher = std::make_unique<rabbitmq::NoBroker>();
    // Cleared first, so that a run without a broker leaves null and not a pointer to the publisher
    // of the run before.
    publisherView_ = nullptr;
    if (withBroker) {
      auto fake = std::make_unique<FakePublisher>(std::move(publisher_));
      publisherView_ = fake.get();
      publisher = std::move(fake);
    }
    // Taken while the unique_ptrs still own the fakes. Handing over ownership below doesn't move
    // the objects, so the pointers stay good.
    storeView_ = jobStore.get();
    assessmentView_ = assessment.get();
    ledgerView_ = ledger.get();
    // The analyzer stays alive after the pass so the views stay valid.
    auto reuse = NewNoReuse(assessment.get(), /*digest=*/false);
    // Assigning here destroys the previous analyzer and its fakes, which is why results must be
    // read before the next Run. `reuse` already holds the assessor's raw pointer and is declared
    // after it in AnalyzerParts, so it is destroyed before the assessor. `workers` stays 0, which
    // gives as many worker threads as `concurrency`.
    analyzer_ = std::make_unique<JobAnalyzer>(AnalyzerParts{.jobs = std::move(jobStore),
                                                            .descriptions = std::move(descriptions),
                                                            .assessor = std::move(assessment),
                                                            .ledger = std::move(ledger),
                                                            .announcer = NewDirectAnnouncer(
                                                                std::move(publisher)),
                                                            .reuse = std::move(reuse),
                                                            .shadows = NewNoShadows()},
                                              AnalyzerOptions{.concurrency = concurrency,
                                                              .cvPath = cvPath_,
                                                              .logUsage = logUsage_,
                                                              .model = "test/model",
                                                              .clock = [] { return kNow; },
                                                              .startThread = startThread});
    return analyzer_->AnalyzeJobs();
  }

  std::filesystem::path dir_;
  std::string cvPath_;
  std::vector<std::string> lines_;
  bool logUsage_ = false;
  // These five are what a test sets up before Run. Changes made to them after Run don't reach the
  // analyzer.
  FakeJobStore store_;
  FakeDescriptions descriptions_;
  FakeAssessment assessment_;
  FakeLedger ledger_;
  FakePublisher publisher_;
  // Null before the first Run; from then on they show the fakes inside the current analyzer.
  FakeJobStore* storeView_ = nullptr;
  FakeAssessment* assessmentView_ = nullptr;
  FakeLedger* ledgerView_ = nullptr;
  FakePublisher* publisherView_ = nullptr;
  std::unique_ptr<JobAnalyzer> analyzer_;
};

using Updates = std::vector<std::pair<std::int64_t, domain::JobStatus>>;
using Lines = std::vector<std::string>;

// One posting with id 7 goes through a pass for each row of the table, and the same row predicts
// its lines, status write, message and counters.
TEST_F(AnalyzeJobsTest, EachOutcomeLogsItsLinesAndWritesItsStatus) {
  struct Case {
    std::string name;
    bool withBroker = true;
    bool publishFails = false;
    bool descriptionFails = false;
    bool assessmentFails = false;
    bool updateFails = false;
    bool lost = false;  // another run wrote it while the claim was lost
    // What the posting itself logs, in order; the pass's "Found 1 jobs" line is put in front when
    // comparing.
    Lines lines;
    // The status the pass tries to write, which the fake notes even when the write fails or is
    // lost.
    domain::JobStatus status = domain::JobStatusAnalyzed;
  };
  const std::string verdict = "Analysis result for job 7: Recommendation=apply, Score=80";
  const std::string publishWarning =
      "Warning: Failed to publish CV analysis message: error publishing message: broker gone";
  const Case cases[] = {
      {.name = "assessed and published", .lines = {verdict, "Successfully analyzed job 7"}},
      {.name = "no broker client",
       .withBroker = false,
       .lines = {verdict, "Successfully analyzed job 7"}},
      {.name = "publishing failed",
       .publishFails = true,
       .lines = {verdict, publishWarning, "Successfully analyzed job 7"}},
      {.name = "status update failed",
       .updateFails = true,
       .lines = {verdict, "Error updating job status to analyzed: update refused",
                 "Successfully analyzed job 7"}},
      // The status is recorded before the announcement, yet the lines keep
      // their order.
      {.name = "publishing and status update failed",
       .publishFails = true,
       .updateFails = true,
       .lines = {verdict, publishWarning, "Error updating job status to analyzed: update refused",
                 "Successfully analyzed job 7"}},
      {.name = "description failed",
       .descriptionFails = true,
       .lines = {"Error analyzing job 7: error fetching job description: boom"},
       .status = domain::JobStatusError},
      {.name = "assessment failed",
       .assessmentFails = true,
       .lines = {"Error analyzing job 7: failed to execute completion: down"},
       .status = domain::JobStatusError},
      // Nothing was written; announcing it would repeat the other run's.
      {.name = "claim lost to another run",
       .lost = true,
       .lines = {verdict, "Skipping job 7: another run assessed it while this run's claim was lost"}},
      {.name = "claim lost to another run, assessment failed",
       .assessmentFails = true,
       .lost = true,
       .lines = {"Error analyzing job 7: failed to execute completion: down",
                 "Skipping job 7: another run assessed it while this run's claim was lost"},
       .status = domain::JobStatusError},
      {.name = "assessment and update failed",
       .assessmentFails = true,
       .updateFails = true,
       .lines = {"Error analyzing job 7: failed to execute completion: down",
                 "Error updating job status to error: update refused"},
       .status = domain::JobStatusError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every pass starts from empty lines and new fakes, so neither the settings nor the results of
    // one row carry over to the next.
    lines_.clear();
    store_ = FakeJobStore{};
    ledger_ = FakeLedger{};
    store_.jobs = Jobs({7});
    if (c.updateFails) ledger_.failingUpdates = {7};
    if (c.lost) ledger_.lostToAnotherRun = {7};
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
    // Exactly one write is attempted in every row, failed assessments included: those are written
    // as error.
    EXPECT_EQ(ledgerView_->updates, (Updates{{7, c.status}}));
    const bool assessed = !c.descriptionFails && !c.assessmentFails;
    if (c.withBroker) {
      // The message depends on the verdict and on the claim, not on the status write: with
      // `updateFails` alone the posting is still announced, while with `lost` it isn't.
      EXPECT_EQ(publisherView_->calls,
                assessed && !c.lost ? Lines{R"(scraper_exchange cv.analyze {"jobID":7})"}
                                    : Lines{});
    }
    const PassStats& stats = analyzer_->stats();
    // A posting lands in one of four counters: skipped when lost, updateFailed when the write
    // fails, otherwise analyzed or errors. When both publishing and the write fail, updateFailed
    // and publishFailures are 1 and analyzed stays 0.
    const bool written = !c.updateFails && !c.lost;
    EXPECT_EQ(stats.found, 1);
    EXPECT_EQ(stats.skipped, c.lost ? 1 : 0);
    EXPECT_EQ(stats.updateFailed, c.updateFails ? 1 : 0);
    EXPECT_EQ(stats.analyzed, written && c.status == domain::JobStatusAnalyzed ? 1 : 0);
    EXPECT_EQ(stats.errors, written && c.status == domain::JobStatusError ? 1 : 0);
    EXPECT_EQ(stats.publishFailures, c.publishFails ? 1 : 0);
  }
}

// Each posting's whole assessment goes to the ledger, which stores what the
// run keeps of it; the lines stay as they are, and a record that fails
// counts as a failed status write.
TEST_F(AnalyzeJobsTest, EachAssessmentIsRecordedWhole) {
  // Fills fields that no log line prints, so that losing one on the way to the ledger shows up in
  // the comparison below.
  services::JobAnalysisResult full = Verdict("apply", 91);
  full.MatchingSkills = {"C++", "PostgreSQL"};
  full.ExperienceMatch = "excellent";
  full.Summary = "Strong match";
  full.ImprovementSuggestions = {"Mention Kafka"};
  store_.jobs = Jobs({1, 2, 3});
  assessment_.byID.emplace(1, full);
  // Posting 2 fails before the model is asked and posting 3 when it answers; both must reach the
  // ledger with their error text.
  descriptions_.byID.emplace(2, common::Fail("error fetching job description: boom"));
  assessment_.byID.emplace(3, common::Fail("failed to execute completion: down"));

  ASSERT_TRUE(Run().has_value());

  EXPECT_EQ(lines_, (Lines{"Found 3 jobs to analyze",
                           "Analysis result for job 1: Recommendation=apply, Score=91",
                           "Successfully analyzed job 1",
                           "Error analyzing job 2: error fetching job description: boom",
                           "Error analyzing job 3: failed to execute completion: down"}));
  // The order is fixed because one posting is in flight at a time. A failed posting carries the
  // bare error, without the "Error analyzing job" prefix of its log line.
  EXPECT_EQ(ledgerView_->recorded,
            (std::vector<repo::Assessment>{
                {.jobID = 1, .assessedAt = kNow, .model = "test/model", .verdict = full},
                {.jobID = 2,
                 .assessedAt = kNow,
                 .model = "test/model",
                 .error = "error fetching job description: boom"},
                {.jobID = 3,
                 .assessedAt = kNow,
                 .model = "test/model",
                 .error = "failed to execute completion: down"}}));
  EXPECT_EQ(ledgerView_->updates, (Updates{{1, domain::JobStatusAnalyzed},
                                           {2, domain::JobStatusError},
                                           {3, domain::JobStatusError}}));
  EXPECT_EQ(analyzer_->stats().analyzed, 1);
  EXPECT_EQ(analyzer_->stats().errors, 2);

  // The second pass has one verdict and one failure, and neither can be written, which covers both
  // wordings of the update error.
  lines_.clear();
  store_ = FakeJobStore{};
  ledger_ = FakeLedger{};
  store_.jobs = Jobs({1, 3});
  assessment_ = FakeAssessment{};
  assessment_.byID.emplace(3, common::Fail("failed to execute completion: down"));
  ledger_.failingUpdates = {1, 3};
  // Replaces the fake's default text to show that the ledger's error reaches the log line
  // unchanged.
  ledger_.failure = "ERROR: status is read-only (SQLSTATE P0001)";
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(lines_, (Lines{"Found 2 jobs to analyze",
                           "Analysis result for job 1: Recommendation=apply, Score=80",
                           "Error updating job status to analyzed: ERROR: status is read-only "
                           "(SQLSTATE P0001)",
                           "Successfully analyzed job 1",
                           "Error analyzing job 3: failed to execute completion: down",
                           "Error updating job status to error: ERROR: status is read-only "
                           "(SQLSTATE P0001)"}));
  // Both postings count here, whichever status was to be written.
  EXPECT_EQ(analyzer_->stats().updateFailed, 2);
}

TEST_F(AnalyzeJobsTest, ThreeJobsWhereTheSecondFails) {
  // The ids are out of order on purpose: the lines and writes below must follow the store's order,
  // not the numbers.
  store_.jobs = Jobs({3, 1, 2});
  assessment_.byID.emplace(1, common::Fail("failed to parse JSON response: bad"));
  // The score of 150 is expected back in the log line as it is, neither clamped nor rejected.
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
  EXPECT_EQ(ledgerView_->updates, (Updates{{3, domain::JobStatusAnalyzed},
                                           {1, domain::JobStatusError},
                                           {2, domain::JobStatusAnalyzed}}));
  // Postings 3 and 2 are announced; the failed posting 1 is not.
  EXPECT_EQ(publisherView_->calls.size(), 2u);
  // Each posting is given up with its record, and announced once its status
  // is recorded.
  EXPECT_EQ(events, (Lines{"record 3", "release 3", R"(publish {"jobID":3})", "record 1",
                           "release 1", "record 2", "release 2", R"(publish {"jobID":2})"}));
}

// A worker thread that can't be made (a process limit) never ends the
// process: the pass goes on with the workers that started, or on the
// calling thread when none did, after one warning line.
TEST_F(AnalyzeJobsTest, WorkersThatCantStartLeaveTheWorkToTheOthers) {
  // With 0 the calling thread has to do all the work; with 2 half of the wanted workers start.
  for (int started : {0, 2}) {
    SCOPED_TRACE(started);
    // Called again for each round to clear the event list and write the CV anew; it leaves
    // `lines_` alone, so that is cleared separately.
    SetUp();
    lines_.clear();
    store_ = FakeJobStore();
    ledger_ = FakeLedger();
    store_.jobs = Jobs({1, 2, 3, 4, 5});
    int calls = 0;
    auto limited = [&](std::function<void()> work) -> common::Result<std::jthread> {
      // The counter is compared before it grows: with `started` at 2, calls 0 and 1 get a thread
      // and the third fails.
      if (calls++ >= started) return common::Fail("Resource temporarily unavailable");
      return StartThread(std::move(work));
    };
    ASSERT_TRUE(Run(/*withBroker=*/true, /*concurrency=*/4, limited).has_value());
    // The workers that started may have logged before it.
    const std::string warning =
        "Warning: Could not start every worker thread (Resource temporarily unavailable): going "
        "on with " +
        std::to_string(std::max(started, 1)) + " of 4";
    // Counted, not looked up at a fixed position. The expected number is at least 1 because the
    // calling thread counts as a worker when none started: "going on with 1 of 4" for 0, "2 of 4"
    // for 2.
    EXPECT_EQ(std::count(lines_.begin(), lines_.end(), warning), 1)
        << testing::PrintToString(lines_);
    // All five postings are written although fewer workers than wanted serve them.
    EXPECT_EQ(ledgerView_->updates.size(), 5u);
    EXPECT_EQ(analyzer_->stats().analyzed, 5);
  }
}

// A posting that can't be claimed is skipped with one line: no description
// read, no assessment, no message, no status write, no release.
TEST_F(AnalyzeJobsTest, PostingsThatCantBeClaimedAreSkipped) {
  store_.jobs = Jobs({1, 2, 3, 4});
  // One posting for each way a claim can go wrong, with posting 4 behind them to show that the
  // pass goes on.
  ledger_.heldElsewhere = {1};
  ledger_.noLongerPending = {2};
  ledger_.failingClaims = {3};

  ASSERT_TRUE(Run().has_value());

  EXPECT_EQ(lines_, (Lines{
                        "Found 4 jobs to analyze",
                        "Skipping job 1: another run is analyzing it",
                        "Skipping job 2: no longer pending",
                        "Skipping job 3: could not claim it: server closed the connection",
                        "Analysis result for job 4: Recommendation=apply, Score=80",
                        "Successfully analyzed job 4",
                    }));
  EXPECT_EQ(ledgerView_->updates, (Updates{{4, domain::JobStatusAnalyzed}}));
  // The fake lists an id as claimed just when it grants the claim, so 1, 2 and 3 appear neither
  // here nor among the releases.
  EXPECT_EQ(ledgerView_->claimed, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(ledgerView_->released, (std::vector<std::int64_t>{4}));
  ASSERT_EQ(assessmentView_->asked.size(), 1u);
  EXPECT_EQ(publisherView_->calls.size(), 1u);
  EXPECT_EQ(analyzer_->stats().skipped, 3);
}

// Several postings in flight: each one's lines come out as one block, and the
// end state is what a run one at a time leaves.
TEST_F(AnalyzeJobsTest, ParallelPostingsKeepTheirLinesTogether) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 40; ++id) ids.push_back(id);
  // Jobs() takes a braced list, so the forty postings are built here from `ids` instead.
  store_.jobs = std::deque<domain::Job>{};
  for (std::int64_t id : ids) {
    store_.jobs->emplace_back();
    store_.jobs->back().ID = id;
  }
  // Every fifth posting fails: 5, 10 and so on to 40, eight in all.
  for (std::int64_t id = 5; id <= 40; id += 5) {
    assessment_.byID.emplace(id, common::Fail("failed to execute completion: down"));
  }
  // Posting 7 gets a verdict that can't be written, and 9 is skipped; neither is a multiple of 5,
  // so the groups don't overlap.
  ledger_.failingUpdates = {7};
  ledger_.noLongerPending = {9};

  ASSERT_TRUE(Run(/*withBroker=*/true, /*concurrency=*/8).has_value());

  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.front(), "Found 40 jobs to analyze");
  // Walk the blocks: each starts with the posting's first line and holds
  // exactly that posting's lines.
  std::map<std::int64_t, Lines> blocks;
  // The index moves inside the body: once for a block's first line, then once for each line that
  // follows it.
  for (std::size_t i = 1; i < lines_.size();) {
    std::int64_t id = 0;
    for (const char* prefix :
         {"Analysis result for job ", "Error analyzing job ", "Skipping job "}) {
      // stoll stops at the colon after the digits, so "Skipping job 9: no longer pending" gives 9.
      if (lines_[i].starts_with(prefix)) id = std::stoll(lines_[i].substr(std::strlen(prefix)));
    }
    // A zero means that a block began with a line that belongs inside one, such as "Successfully
    // analyzed", so two postings' lines were mixed.
    ASSERT_NE(id, 0) << lines_[i];
    ASSERT_FALSE(blocks.contains(id)) << "job " << id << " has two blocks";
    Lines& block = blocks[id];
    block.push_back(lines_[i++]);
    // Ends at the next first line. The prefix is "Error analyzing" and not just "Error", because
    // "Error updating job status" continues a block.
    while (i < lines_.size() && !lines_[i].starts_with("Analysis result") &&
           !lines_[i].starts_with("Error analyzing") && !lines_[i].starts_with("Skipping")) {
      block.push_back(lines_[i++]);
    }
  }
  ASSERT_EQ(blocks.size(), 40u);
  EXPECT_EQ(blocks[9], (Lines{"Skipping job 9: no longer pending"}));
  EXPECT_EQ(blocks[7], (Lines{"Analysis result for job 7: Recommendation=apply, Score=80",
                              "Error updating job status to analyzed: update refused",
                              "Successfully analyzed job 7"}));
  EXPECT_EQ(blocks[10], (Lines{"Error analyzing job 10: failed to execute completion: down"}));
  EXPECT_EQ(blocks[11], (Lines{"Analysis result for job 11: Recommendation=apply, Score=80",
                               "Successfully analyzed job 11"}));

  std::map<std::int64_t, domain::JobStatus> statuses;
  for (const auto& [id, status] : ledgerView_->updates) {
    // emplace refuses a key that is already there, which exposes a posting written twice.
    EXPECT_TRUE(statuses.emplace(id, status).second) << "job " << id << " written twice";
  }
  // Forty less the skipped posting 9. The failed write of 7 is included, since the fake notes
  // attempts.
  EXPECT_EQ(statuses.size(), 39u);
  for (std::int64_t id : ids) {
    if (id == 9) continue;
    EXPECT_EQ(statuses[id], id % 5 == 0 ? domain::JobStatusError : domain::JobStatusAnalyzed) << id;
  }
  // The 39 claimed postings less the 8 failed ones leave 31 messages; 7 is among them despite its
  // failed write.
  EXPECT_EQ(publisherView_->calls.size(), 39u - 8u);
  EXPECT_EQ(ledgerView_->released.size(), 39u);
  const PassStats& stats = analyzer_->stats();
  // Adds up to 30 analyzed, 8 errors, 1 failed update and 1 skipped, so no count was lost between
  // the workers.
  EXPECT_EQ(stats.analyzed + stats.errors + stats.updateFailed + stats.skipped, 40);
}

// A refusal of the account stops the pass: the refused posting keeps its
// status (its claim is given up), no later posting starts, and the error
// comes back for the entry's fatal line.
TEST_F(AnalyzeJobsTest, AccountRefusalStopsThePassAndLeavesThePosting) {
  const std::string refusal =
      "failed to execute completion: request failed with status code 402: Insufficient credits";
  // One at a time, the refusal meets no other posting in flight; with three, it has to let two
  // others finish.
  for (int concurrency : {1, 3}) {
    SCOPED_TRACE(concurrency);
    lines_.clear();
    store_ = FakeJobStore{};
    ledger_ = FakeLedger{};
    store_.jobs = Jobs({1, 2, 3, 4, 5});
    assessment_ = FakeAssessment{};
    // The error code sets this apart from an ordinary failure, which would mark the posting as
    // error and let the pass go on.
    assessment_.byID.emplace(2, common::Fail(common::ErrorCode::kAccountRefused, refusal));
    // With three in flight, 1 and 3 are still being assessed when 2 is
    // refused (and given up); they finish and are written.
    if (concurrency > 1) {
      // The lambda reads assessmentView_ when it is called, during the pass, and not here, where
      // the pointer still belongs to an earlier run. It takes no lock because the fake calls it
      // with fakeMu held.
      auto asked = [this](std::int64_t id) {
        return std::ranges::count_if(assessmentView_->asked,
                                     [id](const auto& a) { return a.second.JobID == id; }) > 0;
      };
      auto released = [this](std::int64_t id) {
        return std::ranges::count(ledgerView_->released, id) > 0;
      };
      // Posting 2 is refused once 1 and 3 have been asked, and those two answer once 2 is
      // released, so the overlap doesn't depend on timing. One at a time this would hang: 1 would
      // wait for a posting that can't start before 1 ends.
      assessment_.waitUntil = {{1, [=] { return released(2); }},
                               {2, [=] { return asked(1) && asked(3); }},
                               {3, [=] { return released(2); }}};
    }

    auto s = Run(/*withBroker=*/true, concurrency);

    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), refusal);
    // A map, because 1 and 3 may be written in either order.
    std::map<std::int64_t, domain::JobStatus> written(ledgerView_->updates.begin(),
                                                      ledgerView_->updates.end());
    const std::map<std::int64_t, domain::JobStatus> want =
        concurrency == 1 ? std::map<std::int64_t, domain::JobStatus>{{1, domain::JobStatusAnalyzed}}
                         : std::map<std::int64_t, domain::JobStatus>{
                               {1, domain::JobStatusAnalyzed}, {3, domain::JobStatusAnalyzed}};
    EXPECT_EQ(written, want);
    // The refused posting was asked but not written, hence one more: 2 questions one at a time, 3
    // with three in flight. Postings 4 and 5 are never asked.
    EXPECT_EQ(assessmentView_->asked.size(), want.size() + 1);
    std::set<std::int64_t> released(ledgerView_->released.begin(), ledgerView_->released.end());
    EXPECT_TRUE(released.contains(2));
    EXPECT_EQ(released.size(), want.size() + 1);
    // The refused posting has no line at all, not even a "Skipping job" one; its error is returned
    // to the caller instead.
    for (const std::string& line : lines_) {
      EXPECT_EQ(line.find("job 2"), std::string::npos) << line;
    }
    EXPECT_EQ(publisherView_->calls.size(), want.size());
  }
}

TEST_F(AnalyzeJobsTest, LogsUsageAfterEachVerdictAndForThePass) {
  // `reported` is fixed at 1, while `costed` varies: with 0 the log must say that the cost is
  // unknown, not that it is zero.
  auto usage = [](long requests, std::int64_t prompt, std::int64_t completion, long costed,
                  double cost) {
    return domain::Usage{.requests = requests,
                         .reported = 1,
                         .costed = costed,
                         .promptTokens = prompt,
                         .completionTokens = completion,
                         .totalTokens = prompt + completion,
                         .cost = cost};
  };
  store_.jobs = Jobs({1, 2, 3, 4});
  assessment_.reports[1] = {.retries = 1, .usage = usage(2, 700, 120, 2, 0.0025)};
  assessment_.reports[2] = {.usage = usage(1, 10, 2, 0, 0)};
  // A request was made but no usage came back, so the line says "not reported" in place of zeros.
  assessment_.reports[3] = {.usage = {.requests = 1}};
  // Posting 4 fails after three requests. It gets no usage line of its own, yet its figures must
  // count in the pass's total.
  assessment_.reports[4] = {.retries = 2, .usage = usage(3, 5, 0, 1, 0.5)};
  assessment_.byID.emplace(4, common::Fail("failed to parse JSON response: bad"));
  logUsage_ = true;

  ASSERT_TRUE(Run(/*withBroker=*/false).has_value());

  auto verdict = [](int id) {
    return "Analysis result for job " + std::to_string(id) + ": Recommendation=apply, Score=80";
  };
  // The totals are sums over all four postings: requests 2 + 1 + 1 + 3 = 7, prompt tokens 700 + 10
  // + 0 + 5 = 715, completion tokens 120 + 2 = 122, and cost 0.0025 + 0.5 = 0.5025. One posting of
  // unknown cost doesn't make the total unknown.
  EXPECT_EQ(lines_,
            (Lines{
                "Found 4 jobs to analyze",
                verdict(1),
                "Usage for job 1: prompt_tokens=700, completion_tokens=120, total_tokens=820, "
                "cost=0.002500",
                "Successfully analyzed job 1",
                verdict(2),
                "Usage for job 2: prompt_tokens=10, completion_tokens=2, total_tokens=12, "
                "cost=unknown",
                "Successfully analyzed job 2",
                verdict(3),
                "Usage for job 3: not reported",
                "Successfully analyzed job 3",
                "Error analyzing job 4: failed to parse JSON response: bad",
                "Usage in total: requests=7, prompt_tokens=715, completion_tokens=122, "
                "total_tokens=837, cost=0.502500",
            }));
  const PassStats& stats = analyzer_->stats();
  // One retry from posting 1 and two from the failed posting 4.
  EXPECT_EQ(stats.chatRetries, 3);
  EXPECT_EQ(stats.usage.promptTokens, 715);
  EXPECT_EQ(stats.usage.completionTokens, 122);
  EXPECT_DOUBLE_EQ(stats.usage.cost, 0.5025);
  // Requests with a known cost: two of posting 1 and one of posting 4.
  EXPECT_EQ(stats.usage.costed, 3);
}

TEST_F(AnalyzeJobsTest, HandsTheAssessmentTheCVAndTheStoredDescription) {
  // The length is given because building from the literal alone would stop at the zero byte after
  // 8 characters; all 15 have to reach the assessor.
  WriteCV(std::string("cv with \0 byte\n", 15));
  store_.jobs = Jobs({5, 6});
  descriptions_.byID.emplace(5, repo::StoredDescription{.description = "Backend role",
                                                        .criteria = {{"seniority", "Senior"}}});

  ASSERT_TRUE(Run().has_value());

  // Ends the test here if a question is missing, since the code below indexes both.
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
  // The fixture's store starts with an empty list, which is a normal pass and not an error.
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(lines_, (Lines{"Found 0 jobs to analyze"}));

  lines_.clear();
  // With nothing to assess, a missing CV must still fail the pass, so a wrong path shows up even
  // on an idle run.
  std::filesystem::remove(cvPath_);
  store_ = FakeJobStore{};
  ledger_ = FakeLedger{};
  auto s = Run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "open " + cvPath_ + ": No such file or directory");
  // The count is logged before the CV is read, so this line is there although the pass failed.
  EXPECT_EQ(lines_, (Lines{"Found 0 jobs to analyze"}));
}

TEST_F(AnalyzeJobsTest, MissingCVStopsThePassBeforeAnyJob) {
  std::filesystem::remove(cvPath_);
  store_.jobs = Jobs({1, 2});
  ASSERT_FALSE(Run().has_value());
  // The fakes can still be read after the failed pass because the analyzer that owns them stays
  // alive.
  EXPECT_TRUE(ledgerView_->updates.empty());
  EXPECT_TRUE(assessmentView_->asked.empty());
}

TEST_F(AnalyzeJobsTest, ReadFailureIsReturnedUnchangedAndLogsNothing) {
  // Puts an error in place of the list, so the very first read of the pass fails.
  store_.jobs = common::Fail("converting NULL to string is unsupported");
  auto s = Run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "converting NULL to string is unsupported");
  // Not even the "Found" line appears, since there is no list to count.
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace cron
