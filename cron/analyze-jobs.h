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
#include "infrastructure/config.h"
#include "infrastructure/db.h"
#include "infrastructure/rabbitmq/message.h"
#include "infrastructure/rabbitmq/rabbitmq.h"
#include "internal/domain/domain.h"
#include "internal/repo/announcement.h"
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
  std::string cvPath = "cv.txt";
  // Log each posting's tokens and cost after its verdict, and the pass's
  // before it returns (FITSWEEP_LOG_USAGE).
  bool logUsage = false;
  // The model identifier recorded with each stored assessment.
  std::string model{};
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
  // assessment is stored together with its posting's status. With `outbox`
  // (reliable announcements) each assessed posting's status is written by it
  // together with its queued announcement (and the assessment, with a
  // store), which is published after the commit with confirms and marked
  // once confirmed; earlier runs' unconfirmed ones are published first.
  JobAnalyzer(std::unique_ptr<repo::JobStore> jobRepo,
              std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo,
              std::unique_ptr<services::FitAssessment> openRouterService,
              std::unique_ptr<rabbitmq::Publisher> rmq, AnalyzerOptions options = {},
              std::unique_ptr<repo::AssessmentStore> assessments = nullptr,
              std::unique_ptr<repo::AnnouncementStore> outbox = nullptr);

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
  };

  // Claims one posting, assesses it and writes its status, or skips it.
  void processJob(const domain::Job& job, const std::string& cv);

  // Assesses one posting: its verdict or the first error met, unchanged.
  // `report` tells what the chat requests came to.
  JobOutcome analyzeJob(const domain::Job& job, const std::string& cv,
                        services::AssessmentReport* report);

  // Adds a posting's chat requests to the pass's figures; safe from any
  // worker.
  void countRequests(const services::AssessmentReport& report);

  // Ends the pass with `error` unless it is ending already: no posting
  // starts from now on.
  void stopPass(const common::Error& error);

  // Writes the posting's status after its assessment came to `outcome`.
  void writeStatus(const domain::Job& job, const JobOutcome& outcome);

  // Writes `status` alone, or with the stored assessment when there is a
  // store, and with the queued announcement when `announce` (a posting
  // assessed with an outbox); returns the error of the write, or the queued
  // announcement.
  common::Result<std::optional<repo::Announcement>> storeStatus(const domain::Job& job,
                                                                const JobOutcome& outcome,
                                                                domain::JobStatus status,
                                                                bool announce);

  // The assessment row of `outcome` for the store.
  repo::Assessment assessmentRow(const domain::Job& job, const JobOutcome& outcome);

  // Publishes the announcements that earlier runs left unconfirmed, oldest
  // first, until one fails.
  void announceLeftovers();

  // Publishes one queued announcement with confirms and marks it once
  // confirmed; otherwise logs one warning naming the job. True when
  // confirmed.
  bool announce(const repo::Announcement& announcement);

  // The figures read at the end of the pass: blocks, and the outbox backlog.
  void countEnd();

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
  std::unique_ptr<repo::AnnouncementStore> outbox_;
  std::mutex statsMu_;  // guards stats_, usage_ and stopError_ while workers run
  PassStats stats_;
  services::UsageTally usage_;  // every chat request of the pass
  std::atomic<bool> stopping_{false};
  std::optional<common::Error> stopError_;  // why the pass stopped early
};

// Builds the analyzer over `db` with the real collaborators: both
// repositories, an OpenRouterService for `settings.chat` (with one request
// pacer for the whole pass when a rate limit is set), with
// `settings.storeVerdicts` the store of assessments (whose table the caller
// has prepared), with `settings.reliableAnnounce` the outbox (likewise) and
// a client with confirms, and a broker client
// for `settings.brokerURL`, or none (after the warning "Warning: Failed to
// create RabbitMQ client: <error text>") when the broker fails. Never fails.
std::unique_ptr<JobAnalyzer> NewJobAnalyzer(std::shared_ptr<infrastructure::DB> db,
                                            const infrastructure::Settings& settings);

}  // namespace cron

#endif  // FITSWEEP_CRON_ANALYZE_JOBS_H_
