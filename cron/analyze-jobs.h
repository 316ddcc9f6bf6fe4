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
#include "cron/pass_queue.h"
#include "cron/pass_stats.h"
#include "cron/request_flights.h"
#include "cron/run_budget.h"
#include "infrastructure/config.h"
#include "infrastructure/db.h"
#include "infrastructure/rabbitmq/message.h"
#include "infrastructure/rabbitmq/rabbitmq.h"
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
  // Compute each request body's SHA-256, kept with the stored assessment
  // and looked up for reuse: only with a store (FITSWEEP_STORE_VERDICTS), so
  // a pass that keeps no rows doesn't build each body twice.
  bool digestRequests = false;
  // With a store: how old, in seconds, a stored verdict may be to stand in
  // for a byte-identical request (FITSWEEP_REUSE_VERDICTS); 0: none is.
  std::int64_t reuseSeconds = 0;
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

// The batch driver: one pass over the pending postings, each claimed,
// assessed against the CV, recorded as analyzed or error, and announced on
// the broker. One analyzer serves one pass.
class JobAnalyzer {
 public:
  // `jobRepo` reads the pending postings, `jobDescriptionRepo` their
  // descriptions, `openRouterService` assesses them, `ledger` claims each
  // one and records its assessment, and `rmq` announces each assessed
  // posting (a rabbitmq::NoBroker when the run has no broker).
  //
  // With `outbox` (reliable announcements) the ledger queues each assessed
  // posting's announcement with its status; it is published after the
  // commit with confirms (when `rmq` has them) and marked once confirmed,
  // and the ones earlier runs left unconfirmed are published first.
  JobAnalyzer(std::unique_ptr<repo::JobStore> jobRepo,
              std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo,
              std::unique_ptr<services::FitAssessment> openRouterService,
              std::unique_ptr<repo::PostingLedger> ledger, std::unique_ptr<rabbitmq::Publisher> rmq,
              AnalyzerOptions options = {},
              std::unique_ptr<repo::AnnouncementStore> outbox = nullptr);

  // One pass over every posting pending at its start, up to
  // `options.concurrency` of them in flight at once, served by
  // `options.workers` worker threads (a posting waiting for its chat reply
  // holds none); returns once every one is done. When a worker thread can't
  // be made, the pass goes on with those that started (with none, on the
  // calling thread) after one line, "Warning: Could not start every worker
  // thread (<reason>): going on with <n> of <wanted>". Each posting's lines are
  // written together as one block when it is done (at once, line by line,
  // when only one is in flight at a time). A posting that another run holds,
  // or that is no longer pending when claimed, is skipped. Returns,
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
  // With reuse, a posting whose request body (see
  // services::FitAssessment::RequestBody) has a stored verdict young enough
  // takes that verdict instead of sending the request, with the line
  // "Reusing the assessment of job <id> from <RFC 3339 UTC time> (identical
  // request)" before its usual ones; postings of the pass with identical
  // requests go one after another, so that only the first sends it.
  common::Status AnalyzeJobs();

  // What the pass has done; complete once AnalyzeJobs returned.
  const PassStats& stats() const { return stats_; }

 private:
  // What assessing one posting came to.
  struct JobOutcome {
    // The verdict, or the first error met, unchanged.
    common::Result<services::JobAnalysisResult> verdict = services::JobAnalysisResult{};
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
    // With reuse: keeps identical requests of the pass waiting until this
    // posting is recorded.
    RequestFlights::Hold hold;
    domain::JobDescription jobDesc;
    JobOutcome outcome;
    // What the chat requests came to.
    services::AssessmentReport report;
  };

  // The first step of a posting: claims it (or skips it), reads its
  // description and, with reuse, waits for the postings of the pass with an
  // identical request.
  void startJob(const domain::Job& job);

  // Takes a stored verdict, or starts the chat exchange; its reply makes the
  // last step.
  void assessJob(const std::shared_ptr<Flight>& flight);

  // The last step: logs the verdict (or the error), records the posting and
  // announces it; a refusal of the account stops the pass instead.
  void finishJob(const std::shared_ptr<Flight>& flight);

  // Gives the claim up if it is still held, writes the posting's lines and
  // ends it in the pass.
  void endJob(Flight& flight);

  // Whether `recorded` found that another run wrote the posting `jobID`
  // while this run's claim was lost; then logs the posting's "Skipping job"
  // line and counts it as skipped instead of assessed.
  bool lostToAnotherRun(std::int64_t jobID, const common::Result<repo::Recorded>& recorded);

  // Claims the posting `jobID`: the lease when this run holds it, otherwise
  // null after the posting's "Skipping job" line.
  std::unique_ptr<repo::Lease> claim(std::int64_t jobID);

  // A stored verdict for the request `requestSHA256` within the reuse
  // window, or none.
  common::Result<std::optional<repo::ReusableVerdict>> findReusable(
      const std::string& requestSHA256);

  // Logs the verdict of posting `jobID` (and its usage).
  void logVerdict(std::int64_t jobID, const JobOutcome& outcome);

  // Adds a posting's chat requests to the pass's figures and budget; safe
  // from any worker.
  void countRequests(const services::AssessmentReport& report, const JobOutcome& outcome);

  // Ends the pass with `error` unless it is ending already: no posting
  // starts from now on.
  void stopPass(const common::Error& error);

  // What the ledger records of the posting's assessment.
  repo::Assessment assessmentOf(const domain::Job& job, const JobOutcome& outcome);

  // Announces the assessed posting `jobID`; a failure only logs its warning.
  void announce(std::int64_t jobID);

  // Publishes the announcements that earlier runs left unconfirmed, oldest
  // first, until one fails.
  void announceLeftovers();

  // Publishes one queued announcement with confirms and marks it once
  // confirmed; otherwise logs one warning naming the job. True when
  // confirmed.
  bool announceQueued(const repo::Announcement& announcement);

  // Reads the figures of the end of the pass: blocks, and the backlog.
  void countEnd();

  // Logs how the status write `recorded` of a posting that was `assessed`
  // (or failed) went, and counts the posting.
  void logRecord(std::int64_t jobID, bool assessed, const common::Status& recorded);

  // Adds one to a counter of stats_; safe from any worker.
  void count(long PassStats::*counter);

  // Encodes and publishes the announcement of one assessed posting.
  common::Status publishCvAnalysisMessage(const rabbitmq::CvAnalyzeMessage& message);

  std::unique_ptr<repo::JobStore> jobRepo_;
  std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo_;
  std::unique_ptr<services::FitAssessment> openRouterService_;
  std::unique_ptr<repo::PostingLedger> ledger_;
  std::unique_ptr<rabbitmq::Publisher> rmq_;
  AnalyzerOptions options_;
  std::unique_ptr<repo::AnnouncementStore> outbox_;
  std::mutex statsMu_;  // guards stats_ and stopError_ while workers run
  PassStats stats_;
  RunBudget budget_;
  RequestFlights flights_;
  std::atomic<bool> stopping_{false};
  std::optional<common::Error> stopError_;  // why the pass stopped early
  std::atomic<long> begun_{0};              // postings assessed (not skipped, not left)
  PassQueue* queue_ = nullptr;              // the pass's work, while it runs
  const std::string* cv_ = nullptr;         // the CV, while the pass runs
};

// Builds the analyzer over `db` with the real collaborators: both
// repositories, an OpenRouterService for `settings.chat` (with one request
// pacer for the whole pass when a rate limit is set), the ledger (storing
// assessments with `settings.storeVerdicts`, whose table the caller has
// prepared), with `settings.reliableAnnounce` the outbox (likewise prepared)
// and confirms, and a broker client for `settings.brokerURL`, or none (after
// the warning "Warning: Failed to create RabbitMQ client: <error text>")
// when the broker fails. Never fails.
std::unique_ptr<JobAnalyzer> NewJobAnalyzer(std::shared_ptr<infrastructure::DB> db,
                                            const infrastructure::Settings& settings);

}  // namespace cron

#endif  // FITSWEEP_CRON_ANALYZE_JOBS_H_
