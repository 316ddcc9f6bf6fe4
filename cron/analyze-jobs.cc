#include "cron/analyze-jobs.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/log.h"

namespace cron {

JobAnalyzer::JobAnalyzer(std::unique_ptr<repo::JobStore> jobRepo,
                         std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo,
                         std::unique_ptr<services::FitAssessment> openRouterService,
                         std::unique_ptr<repo::PostingLedger> ledger,
                         std::unique_ptr<rabbitmq::Publisher> rmq, AnalyzerOptions options,
                         std::unique_ptr<repo::AnnouncementStore> outbox)
    : jobRepo_(std::move(jobRepo)),
      jobDescriptionRepo_(std::move(jobDescriptionRepo)),
      openRouterService_(std::move(openRouterService)),
      ledger_(std::move(ledger)),
      rmq_(std::move(rmq)),
      options_(std::move(options)),
      outbox_(std::move(outbox)) {}

common::Status JobAnalyzer::AnalyzeJobs() {
  if (outbox_ && rmq_->Confirms()) announceLeftovers();
  auto jobs = jobRepo_->GetJobsByStatus(domain::JobStatusPending);
  if (!jobs) return common::Fail(jobs.error());
  stats_.found = static_cast<long>(jobs->size());
  common::Log("Found " + std::to_string(jobs->size()) + " jobs to analyze");

  auto cv = common::ReadFile(options_.cvPath);
  if (!cv) return common::Fail(cv.error());

  // Each worker takes the next posting that nobody has taken yet, so the
  // postings start in the order they were read.
  std::atomic<std::size_t> next{0};
  const bool hold = options_.concurrency > 1;
  const auto work = [&] {
    for (std::size_t i = 0; !stopping_ && (i = next++) < jobs->size();) {
      common::LogBlock block(hold);
      processJob((*jobs)[i], *cv);
    }
  };
  const std::size_t workers =
      std::min(jobs->size(), static_cast<std::size_t>(std::max(options_.concurrency, 1)));
  std::vector<std::jthread> threads;
  for (std::size_t k = 0; k < workers; ++k) threads.emplace_back(work);
  threads.clear();  // joins: the pass ends when every posting in flight is done
  countEnd();

  if (options_.logUsage) {
    common::Log("Usage in total: requests=" + std::to_string(stats_.usage.requests) + ", " +
                services::FormatUsage(stats_.usage));
  }
  if (stopError_) return common::Fail(*stopError_);
  return {};
}

// If the database connection breaks while the posting is in flight, the
// claim ends with its session (the lease is lost): another run may then take
// the posting and assess it too. Both record a final status, so the cost is
// one repeated assessment and message. The lease's release then finds its
// session gone and sends nothing, so it can't free a claim of a new session.
void JobAnalyzer::processJob(const domain::Job& job, const std::string& cv) {
  const std::unique_ptr<repo::Lease> lease = claim(job.ID);
  // A posting claimed while the pass was being stopped is left as it is.
  if (lease == nullptr || stopping_) return;

  services::AssessmentReport report;
  const JobOutcome outcome = analyzeJob(job, cv, &report);
  countRequests(report);
  if (!outcome.verdict && outcome.verdict.error().code() == common::ErrorCode::kAccountRefused) {
    // About the account, not the posting: it keeps its status.
    return stopPass(outcome.verdict.error());
  }
  if (!outcome.verdict) {
    common::Log("Error analyzing job " + std::to_string(job.ID) + ": " +
                outcome.verdict.error().message());
  }
  auto recorded = ledger_->Record(assessmentOf(job, outcome));
  if (outcome.verdict && !outbox_) announce(job.ID);
  // Queued with the status: announced only once that committed.
  if (recorded && *recorded && rmq_->Confirms()) announceQueued(**recorded);
  logRecord(job.ID, outcome.verdict.has_value(),
            recorded ? common::Status() : common::Status(common::Fail(recorded.error())));
}

std::unique_ptr<repo::Lease> JobAnalyzer::claim(std::int64_t jobID) {
  const std::string id = std::to_string(jobID);
  auto lease = ledger_->Claim(jobID);
  if (!lease) {
    // Without a claim another run might be assessing it: leave it pending.
    common::Log("Skipping job " + id + ": could not claim it: " + lease.error().message());
    count(&PassStats::skipped);
    return nullptr;
  }
  switch ((*lease)->Outcome()) {
    case repo::ClaimOutcome::kHeldElsewhere:
      common::Log("Skipping job " + id + ": another run is analyzing it");
      break;
    case repo::ClaimOutcome::kNoLongerPending:
      common::Log("Skipping job " + id + ": no longer pending");
      break;
    case repo::ClaimOutcome::kClaimed:
      return std::move(*lease);
  }
  count(&PassStats::skipped);
  return nullptr;
}

void JobAnalyzer::countRequests(const services::AssessmentReport& report) {
  std::lock_guard<std::mutex> lock(statsMu_);
  stats_.usage += report.usage;
  stats_.chatRetries += report.retries;
}

void JobAnalyzer::stopPass(const common::Error& error) {
  std::lock_guard<std::mutex> lock(statsMu_);
  if (!stopError_) stopError_ = error;
  stopping_ = true;
}

repo::Assessment JobAnalyzer::assessmentOf(const domain::Job& job, const JobOutcome& outcome) {
  repo::Assessment row{
      .jobID = job.ID,
      .assessedAt = options_.clock(),
      .model = options_.model,
      .usage = outcome.usage,
  };
  if (outcome.verdict) {
    row.verdict = *outcome.verdict;
  } else {
    row.error = outcome.verdict.error().message();
  }
  return row;
}

void JobAnalyzer::announce(std::int64_t jobID) {
  if (auto p = publishCvAnalysisMessage({.JobID = jobID}); !p) {
    common::Log("Warning: Failed to publish CV analysis message: " + p.error().message());
    count(&PassStats::publishFailures);
  }
}

void JobAnalyzer::logRecord(std::int64_t jobID, bool assessed, const common::Status& recorded) {
  if (!recorded) {
    common::Log(std::string("Error updating job status to ") + (assessed ? "analyzed" : "error") +
                ": " + recorded.error().message());
    count(&PassStats::updateFailed);
  } else {
    count(assessed ? &PassStats::analyzed : &PassStats::errors);
  }
  // With an outbox, a posting whose write failed was not announced either.
  if (assessed && (recorded || !outbox_)) {
    common::Log("Successfully analyzed job " + std::to_string(jobID));
  }
}

void JobAnalyzer::announceLeftovers() {
  auto waiting = outbox_->Waiting();
  if (!waiting) {
    common::Log("Warning: Failed to read the announcements left by earlier runs: " +
                waiting.error().message());
    return;
  }
  if (waiting->empty()) return;
  common::Log("Announcing " + std::to_string(waiting->size()) +
              " postings left unannounced by earlier runs");
  // What stops one (the broker blocks, returns or is gone) would stop the
  // next as well: the rest wait for a later run.
  for (const repo::Announcement& a : *waiting) {
    if (!announceQueued(a)) break;
  }
}

bool JobAnalyzer::announceQueued(const repo::Announcement& a) {
  const std::string id = std::to_string(a.jobID);
  auto sent = rmq_->PublishConfirmed(rabbitmq::kCvAnalysisRoutingKey, rabbitmq::kCvAnalysisExchange,
                                     a.body, a.messageId);
  if (!sent) {
    common::Log("Warning: Failed to announce job " + id +
                ", it stays queued: " + sent.error().message());
    count(&PassStats::publishFailures);
    return false;
  }
  count(&PassStats::announced);
  // Unmarked, it is announced again by the next run, with the same id.
  if (auto m = outbox_->MarkAnnounced(a.id); !m) {
    common::Log("Warning: Failed to mark the announcement of job " + id +
                " as sent: " + m.error().message());
  }
  return true;
}

void JobAnalyzer::countEnd() {
  stats_.brokerBlocked = rmq_->BlockedCount();
  if (!outbox_) return;
  stats_.announcing = true;
  auto waiting = outbox_->CountWaiting();
  if (!waiting) {
    common::Log("Warning: Failed to count the announcements waiting: " + waiting.error().message());
    return;
  }
  stats_.announcementsWaiting = *waiting;
}

void JobAnalyzer::count(long PassStats::*counter) {
  std::lock_guard<std::mutex> lock(statsMu_);
  ++(stats_.*counter);
}

JobAnalyzer::JobOutcome JobAnalyzer::analyzeJob(const domain::Job& job, const std::string& cv,
                                                services::AssessmentReport* report) {
  auto stored = jobDescriptionRepo_->GetJobDescriptionByJobID(job.ID);
  if (!stored) return {.verdict = common::Fail(stored.error())};

  const domain::JobDescription jobDesc{
      .JobID = job.ID,
      .Description = std::move(stored->description),
      .Criteria = std::move(stored->criteria),
  };
  auto verdict = openRouterService_->AnalyzeJobDescription(cv, jobDesc, report);
  if (!verdict) return {.verdict = common::Fail(verdict.error()), .usage = report->usage};

  const std::string id = std::to_string(job.ID);
  common::Log("Analysis result for job " + id + ": Recommendation=" + verdict->Recommendation +
              ", Score=" + std::to_string(verdict->ConfidenceScore));
  if (options_.logUsage) {
    common::Log(
        "Usage for job " + id + ": " +
        (report->usage.reported > 0 ? services::FormatUsage(report->usage) : "not reported"));
  }

  return {.verdict = std::move(*verdict), .usage = report->usage};
}

common::Status JobAnalyzer::publishCvAnalysisMessage(const rabbitmq::CvAnalyzeMessage& message) {
  return rmq_->Publish(rabbitmq::kCvAnalysisRoutingKey, rabbitmq::kCvAnalysisExchange,
                       rabbitmq::Marshal(message));
}

std::unique_ptr<JobAnalyzer> NewJobAnalyzer(std::shared_ptr<infrastructure::DB> db,
                                            const infrastructure::Settings& settings) {
  auto jobRepo = repo::NewJobRepository(db);
  auto jobDescriptionRepo = repo::NewJobDescriptionRepository(db);

  std::unique_ptr<rabbitmq::Publisher> rmq;
  if (auto client = rabbitmq::NewRabbitMQClient(
          settings.brokerURL,
          rabbitmq::ClientOptions{.pause = {}, .confirms = settings.reliableAnnounce});
      client) {
    rmq = std::move(*client);
  } else {
    common::Log("Warning: Failed to create RabbitMQ client: " + client.error().message());
    rmq = std::make_unique<rabbitmq::NoBroker>();
  }

  const infrastructure::ChatSettings& chat = settings.chat;
  services::AssessmentOptions assessment{
      .maxRetries = chat.maxRetries,
      .responseFormat = chat.responseFormat,
      .acceptFencedJSON = chat.acceptFencedJSON,
  };
  if (chat.maxRPM > 0) {
    assessment.pacer = std::make_shared<services::RequestPacer>(chat.maxRPM, assessment.waits);
  }
  repo::LedgerOptions ledger{.storeVerdicts = settings.storeVerdicts};
  std::unique_ptr<repo::AnnouncementStore> outbox;
  if (settings.reliableAnnounce) {
    ledger.announcement = [](std::int64_t jobID) { return rabbitmq::Marshal({.JobID = jobID}); };
    outbox = std::make_unique<repo::AnnouncementRepository>(db);
  }
  return std::make_unique<JobAnalyzer>(
      std::move(jobRepo), std::move(jobDescriptionRepo),
      std::make_unique<services::OpenRouterService>(chat.model, chat.apiKey, chat.baseURL,
                                                    std::move(assessment)),
      std::make_unique<repo::LedgerRepository>(db, std::move(ledger)), std::move(rmq),
      AnalyzerOptions{
          .concurrency = settings.concurrency, .logUsage = chat.logUsage, .model = chat.model},
      std::move(outbox));
}

}  // namespace cron
