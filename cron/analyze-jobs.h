#ifndef FITSWEEP_CRON_ANALYZE_JOBS_H_
#define FITSWEEP_CRON_ANALYZE_JOBS_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/log.h"
#include "cron/announcer.h"
#include "cron/pass_queue.h"
#include "cron/pass_stats.h"
#include "cron/request_flights.h"
#include "cron/run_budget.h"
#include "cron/shadows.h"
#include "cron/verdict_reuse.h"
#include "infrastructure/config.h"
#include "internal/domain/domain.h"
#include "internal/repo/job-description.h"
#include "internal/repo/job.h"
#include "internal/repo/posting_ledger.h"
#include "internal/services/openrouter.h"
#include "internal/services/usage.h"

namespace cron {

// Starts `work` on a thread of its own, or fails with the reason the thread
// could not be made (e.g. "Resource temporarily unavailable" under a process
// limit).
using ThreadStarter = std::function<common::Result<std::jthread>(std::function<void()> work)>;

// The real starter: a std::jthread, its failure as an error value.
common::Result<std::jthread> StartThread(std::function<void()> work);

// How a pass runs.
struct AnalyzerOptions {
  // How many postings are assessed at the same time (FITSWEEP_CONCURRENCY).
  int concurrency = 1;
  // How many worker threads serve them (they claim, read, record and
  // announce, and one that is idle watches the chat exchanges in flight),
  // at most `concurrency`; 0: `concurrency`.
  int workers = 0;
  // The CV, read relative to the working directory.
  std::string cvPath = std::string(infrastructure::kCVFile);
  // Log each posting's tokens and cost after its verdict, and the pass's
  // before it returns (FITSWEEP_LOG_USAGE).
  bool logUsage = false;
  // The model identifier recorded with each stored assessment.
  std::string model{};
  // When to stop starting postings (FITSWEEP_MAX_RUN_TOKENS,
  // FITSWEEP_MAX_RUN_COST).
  BudgetLimits budget{};
  // When an assessment is stamped as made, for the stored rows.
  std::function<domain::Timestamp()> clock = [] {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
  };
  // How each worker thread is started.
  ThreadStarter startThread = StartThread;
};

// What a pass is made of. Each part is chosen once where a run is wired;
// none may be null.
struct AnalyzerParts {
  std::unique_ptr<repo::JobStore> jobs;  // reads the pending postings
  // Reads a description that the claim didn't read along.
  std::unique_ptr<repo::JobDescriptionStore> descriptions;
  std::unique_ptr<services::FitAssessment> assessor;  // asks the model for a verdict
  std::unique_ptr<repo::PostingLedger> ledger;        // claims and records each posting
  std::unique_ptr<Announcer> announcer;               // tells the pipeline
  // Names requests, and lets stored verdicts stand in for identical ones;
  // it may use `assessor` and `ledger`, which outlive it.
  std::unique_ptr<VerdictReuse> reuse;
  // Asks other models beside `assessor`, for comparison only.
  std::unique_ptr<Shadows> shadows;
};

// The batch driver: one pass over the pending postings, each claimed,
// assessed against the CV, recorded as analyzed or error, and announced on
// the broker. One analyzer serves one pass.
class JobAnalyzer {
 public:
  JobAnalyzer(AnalyzerParts parts, AnalyzerOptions options = {});

  // One pass over every posting pending at its start, up to
  // `options.concurrency` of them in flight at once, served by
  // `options.workers` worker threads (a posting waiting for its chat reply
  // holds none); returns once every one is done. When a worker thread can't
  // be made, the pass goes on with those that started (with none, on the
  // calling thread) after one line, "Warning: Could not start every worker
  // thread (<reason>): going on with <n> of <wanted>". Each posting's lines are
  // written together as one block when it is done (at once, line by line,
  // when only one is in flight at a time). A posting that another run holds,
  // or that is no longer pending when claimed, is skipped, and so is one
  // that another run wrote while this run's claim was lost. Returns,
  // unchanged, the error of reading the pending postings or the CV file; a
  // failure of one posting only marks it as error.
  //
  // A refusal of the account by the chat service (see
  // services::AssessmentReport) stops the pass instead: that posting keeps
  // its status, no further posting is started, those in flight finish and
  // are written, and the refusal's error is returned unchanged.
  //
  // With a budget, the pass stops the same way once the requests' summed
  // usage reaches it, logs "Budget reached: <what> <spent> of <limit>; <n>
  // postings left pending" (see RunBudget::Reached) and returns no error.
  //
  // With reuse (see VerdictReuse), a posting whose request has a stored
  // verdict takes it instead of sending the request, with the line
  // "Reusing the assessment of job <id> from <RFC 3339 UTC time> (identical
  // request)" before its usual ones.
  //
  // With shadow models (see Shadows), each posting assessed is also sent
  // to them beside its own request; the posting is recorded once they are
  // done too, their lines after its verdict line, and their requests count
  // in the pass's usage and budget.
  common::Status AnalyzeJobs();

  // What the pass has done; complete once AnalyzeJobs returned.
  const PassStats& stats() const { return stats_; }

 private:
  // What assessing one posting came to.
  struct JobOutcome {
    // The verdict, or the first error met, unchanged.
    common::Result<services::JobAnalysisResult> verdict = services::JobAnalysisResult{};
    // The error is that the posting's row can't be read: it is not assessed.
    bool unreadable = false;
    // What the chat exchanges cost, summed over every attempt.
    domain::Usage usage{};
    // The SHA-256 of the request body (see repo::Assessment).
    std::string requestSHA256{};
    // The stored row whose verdict stood in for the request.
    std::optional<std::int64_t> reusedFrom{};
  };

  // One posting in flight, from its claim to its last line; its steps run
  // on the pass's workers one after another, and its lines go into its own
  // block.
  struct Flight {
    Flight(const domain::Job& job, bool holdLines) : job(job), block(holdLines, false) {}
    const domain::Job& job;
    common::LogBlock block;
    std::unique_ptr<repo::Lease> lease;
    // Its turn among the postings of the pass with an identical request.
    RequestFlights::Hold hold;
    domain::JobDescription jobDesc;
    JobOutcome outcome;
    // What the chat requests came to.
    services::AssessmentReport report;
    // What the shadow models made of it.
    std::vector<ShadowOutcome> shadows;
    // The requests (its own and its shadows') not yet answered.
    std::atomic<int> unanswered{0};
  };

  // The steps of a posting, in order (see the story above analyzeJob):
  // analyzeJob takes the posting from its claim to its turn, assessJob
  // asks for its verdict, finishJob records and announces it, and endJob
  // lets it go.
  void analyzeJob(const domain::Job& job);
  void assessJob(const std::shared_ptr<Flight>& flight);
  // Counts one of the posting's requests (its own, its shadows') answered;
  // the last queues finishJob.
  void answered(const std::shared_ptr<Flight>& flight);
  void finishJob(const std::shared_ptr<Flight>& flight);
  void endJob(Flight& flight);

  // Claims the posting: true when this run holds it and the pass goes on;
  // otherwise false, after the posting's "Skipping job" line when it was
  // not claimed.
  bool claim(Flight& flight);

  // Takes the claimed posting's description: false, with the outcome's
  // error, when it (or the posting's row) can't be read.
  bool describe(Flight& flight);

  // Takes the stored verdict `reusable` as the posting's.
  void reuse(Flight& flight, repo::ReusableVerdict reusable);

  // Whether `outcome` stops the pass (the chat service refused the
  // account); then the pass is stopping and the posting keeps its status.
  bool stopsThePass(const JobOutcome& outcome);

  // Whether `recorded` found that another run wrote the posting `jobID`
  // while this run's claim was lost; then logs the posting's "Skipping job"
  // line and counts it as skipped instead of assessed.
  bool lostToAnotherRun(std::int64_t jobID, const common::Result<repo::Recorded>& recorded);

  // Logs the verdict of posting `jobID` (and its usage).
  void logVerdict(std::int64_t jobID, const JobOutcome& outcome);

  // Logs the error that failed posting `jobID`.
  void logError(std::int64_t jobID, const JobOutcome& outcome);

  // Logs how the status write `recorded` of a posting that was `assessed`
  // (or failed) went, and counts the posting.
  void logRecord(std::int64_t jobID, bool assessed,
                 const common::Result<repo::Recorded>& recorded);

  // Adds a posting's chat requests to the pass's figures and budget, and
  // to the shadow model `shadow`'s figures when given; `assessed`: they
  // reached a verdict. Safe from any worker.
  void countRequests(const services::AssessmentReport& report, bool assessed,
                     const std::string* shadow = nullptr);

  // Logs and stores the posting's shadow outcomes, and counts their requests.
  void recordShadows(const Flight& flight);

  // Ends the pass with `error` unless it is ending already: no posting
  // starts from now on.
  void stopPass(const common::Error& error);

  // What the ledger records of the posting's assessment.
  repo::Assessment assessmentOf(const domain::Job& job, const JobOutcome& outcome);

  // Reads the figures of the end of the pass from the parts.
  void countEnd();

  // Adds one to a counter of stats_; safe from any worker.
  void count(long PassStats::*counter);

  AnalyzerParts parts_;
  AnalyzerOptions options_;
  std::mutex statsMu_;  // guards stats_ and stopError_ while workers run
  PassStats stats_;
  RunBudget budget_;
  std::atomic<bool> stopping_{false};
  std::optional<common::Error> stopError_;  // why the pass stopped early
  std::atomic<long> begun_{0};              // postings assessed (not skipped, not left)
  PassQueue* queue_ = nullptr;              // the pass's work, while it runs
  const std::string* cv_ = nullptr;         // the CV, while the pass runs
};

}  // namespace cron

#endif  // FITSWEEP_CRON_ANALYZE_JOBS_H_
