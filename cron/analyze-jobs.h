#ifndef FITSWEEP_CRON_ANALYZE_JOBS_H_
#define FITSWEEP_CRON_ANALYZE_JOBS_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "cron/pass_stats.h"
#include "cron/request_flights.h"
#include "cron/run_budget.h"
#include "infrastructure/config.h"
#include "infrastructure/db.h"
#include "infrastructure/rabbitmq/message.h"
#include "infrastructure/rabbitmq/rabbitmq.h"
#include "internal/domain/domain.h"
#include "internal/repo/assessment.h"
#include "internal/repo/job-description.h"
#include "internal/repo/job.h"
#include "internal/services/openrouter.h"
#include "internal/services/usage.h"

namespace cron {

// How a pass runs.
struct AnalyzerOptions {
  // How many postings are assessed at the same time (FITSWEEP_CONCURRENCY).
  int concurrency = 1;
  // The CV, read relative to the working directory.
  std::string cvPath = std::string(infrastructure::kCVFile);
  // Log each posting's tokens and cost after its verdict, and the pass's
  // before it returns (FITSWEEP_LOG_USAGE).
  bool logUsage = false;
  // The model identifier recorded with each stored assessment.
  std::string model{};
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
};

// The batch driver: one pass over the pending postings, each claimed,
// assessed against the CV, announced on the broker when there is one, and
// marked analyzed or error. One analyzer serves one pass.
class JobAnalyzer {
 public:
  // `rmq` may be null: the pass then publishes nothing. `assessments` may be
  // null: each status is then written alone, by jobRepo; otherwise each
  // assessment is stored together with its posting's status.
  JobAnalyzer(std::unique_ptr<repo::JobStore> jobRepo,
              std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo,
              std::unique_ptr<services::FitAssessment> openRouterService,
              std::unique_ptr<rabbitmq::Publisher> rmq, AnalyzerOptions options = {},
              std::unique_ptr<repo::AssessmentStore> assessments = nullptr);

  // One pass over every posting pending at its start, up to
  // `options.concurrency` of them in flight at once, each on a worker thread
  // of its own; returns once every one is done. Each posting's lines are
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
    services::Usage usage{};
    // The digest of the request body, with a store; see repo::Assessment.
    std::string requestSHA256{};
    // The stored row whose verdict stood in for the request.
    std::optional<std::int64_t> reusedFrom{};
  };

  // Claims one posting, assesses it and writes its status, or skips it.
  void processJob(const domain::Job& job, const std::string& cv);

  // Assesses one posting: its verdict or the first error met, unchanged.
  // `report` tells what the chat requests came to. With reuse, `hold` keeps
  // identical requests of the pass waiting until the posting is written.
  JobOutcome analyzeJob(const domain::Job& job, const std::string& cv,
                        services::AssessmentReport* report, RequestFlights::Hold* hold);

  // A stored verdict for the request `requestSHA256` within the reuse
  // window, or none; taken once the identical requests before it in this
  // pass are written.
  common::Result<std::optional<repo::ReusableVerdict>> findReusable(
      const std::string& requestSHA256, RequestFlights::Hold* hold);

  // Adds a posting's chat requests to the pass's figures and budget; safe
  // from any worker.
  void countRequests(const services::AssessmentReport& report, const JobOutcome& outcome);

  // Ends the pass with `error` unless it is ending already: no posting
  // starts from now on.
  void stopPass(const common::Error& error);

  // Writes the posting's status after its assessment came to `outcome`.
  void writeStatus(const domain::Job& job, const JobOutcome& outcome);

  // Writes `status` alone, or with the stored assessment when there is a
  // store; returns the error of the write.
  common::Status storeStatus(const domain::Job& job, const JobOutcome& outcome,
                             domain::JobStatus status);

  // Adds one to a counter of stats_; safe from any worker.
  void count(long PassStats::*counter);

  // Encodes and publishes the announcement of one assessed posting.
  common::Status publishCvAnalysisMessage(const rabbitmq::CvAnalyzeMessage& message);

  std::unique_ptr<repo::JobStore> jobRepo_;
  std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo_;
  std::unique_ptr<services::FitAssessment> openRouterService_;
  std::unique_ptr<rabbitmq::Publisher> rmq_;
  AnalyzerOptions options_;
  std::unique_ptr<repo::AssessmentStore> assessments_;
  std::mutex statsMu_;  // guards stats_, usage_ and stopError_ while workers run
  PassStats stats_;
  services::UsageTally usage_;  // every chat request of the pass
  RunBudget budget_;
  RequestFlights flights_;
  std::atomic<bool> stopping_{false};
  std::optional<common::Error> stopError_;  // why the pass stopped early
  std::atomic<long> begun_{0};              // postings assessed (not skipped, not left)
};

// Builds the analyzer over `db` with the real collaborators: both
// repositories, an OpenRouterService for `settings.chat` (with one request
// pacer for the whole pass when a rate limit is set), with
// `settings.storeVerdicts` the store of assessments (whose table the caller
// has prepared), and a broker client
// for `settings.brokerURL`, or none (after the warning "Warning: Failed to
// create RabbitMQ client: <error text>") when the broker fails. Never fails.
std::unique_ptr<JobAnalyzer> NewJobAnalyzer(std::shared_ptr<infrastructure::DB> db,
                                            const infrastructure::Settings& settings);

}  // namespace cron

#endif  // FITSWEEP_CRON_ANALYZE_JOBS_H_
