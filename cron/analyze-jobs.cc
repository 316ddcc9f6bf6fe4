#include "cron/analyze-jobs.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/log.h"

namespace cron {

common::Result<std::jthread> StartThread(std::function<void()> work) {
  try {
    return std::jthread(std::move(work));
  } catch (const std::system_error& e) {
    return common::Fail(e.code().message());
  }
}

JobAnalyzer::JobAnalyzer(std::unique_ptr<repo::JobStore> jobRepo,
                         std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo,
                         std::unique_ptr<services::FitAssessment> openRouterService,
                         std::unique_ptr<repo::PostingLedger> ledger,
                         std::unique_ptr<rabbitmq::Publisher> rmq, AnalyzerOptions options)
    : jobRepo_(std::move(jobRepo)),
      jobDescriptionRepo_(std::move(jobDescriptionRepo)),
      openRouterService_(std::move(openRouterService)),
      ledger_(std::move(ledger)),
      rmq_(std::move(rmq)),
      options_(std::move(options)) {}

common::Status JobAnalyzer::AnalyzeJobs() {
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
  for (std::size_t k = 0; k < workers; ++k) {
    auto thread = options_.startThread(work);
    if (!thread) {
      // Under a process limit: fewer workers take longer, and none at all
      // leaves the work to this thread.
      common::Log("Warning: Could not start every worker thread (" + thread.error().message() +
                  "): going on with " + std::to_string(std::max<std::size_t>(k, 1)) + " of " +
                  std::to_string(workers));
      if (k == 0) work();
      break;
    }
    threads.push_back(std::move(*thread));
  }
  threads.clear();  // joins: the pass ends when every posting in flight is done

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
  const common::Status recorded = ledger_->Record(assessmentOf(job, outcome));
  if (outcome.verdict) announce(job.ID);
  logRecord(job.ID, outcome.verdict.has_value(), recorded);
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
  if (assessed) common::Log("Successfully analyzed job " + std::to_string(jobID));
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
  if (auto client = rabbitmq::NewRabbitMQClient(settings.brokerURL); client) {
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
  // A refusal of the account ends every wait of the pass at once.
  auto stop = std::make_shared<services::AccountStop>();
  assessment.stop = stop;
  assessment.waits.pause = [stop](std::chrono::nanoseconds wait) { stop->Pause(wait); };
  if (chat.maxRPM > 0) {
    assessment.pacer = std::make_shared<services::RequestPacer>(chat.maxRPM, assessment.waits);
  }
  return std::make_unique<JobAnalyzer>(
      std::move(jobRepo), std::move(jobDescriptionRepo),
      std::make_unique<services::OpenRouterService>(chat.model, chat.apiKey, chat.baseURL,
                                                    std::move(assessment)),
      std::make_unique<repo::LedgerRepository>(
          db, repo::LedgerOptions{.storeVerdicts = settings.storeVerdicts}),
      std::move(rmq),
      AnalyzerOptions{
          .concurrency = settings.concurrency, .logUsage = chat.logUsage, .model = chat.model});
}

}  // namespace cron
