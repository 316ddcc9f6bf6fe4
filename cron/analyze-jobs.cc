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
                         std::unique_ptr<rabbitmq::Publisher> rmq, AnalyzerOptions options,
                         std::unique_ptr<repo::AssessmentStore> assessments)
    : jobRepo_(std::move(jobRepo)),
      jobDescriptionRepo_(std::move(jobDescriptionRepo)),
      openRouterService_(std::move(openRouterService)),
      rmq_(std::move(rmq)),
      options_(std::move(options)),
      assessments_(std::move(assessments)) {}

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
    for (std::size_t i = next++; i < jobs->size(); i = next++) {
      common::LogBlock block(hold);
      processJob((*jobs)[i], *cv);
    }
  };
  const std::size_t workers =
      std::min(jobs->size(), static_cast<std::size_t>(std::max(options_.concurrency, 1)));
  std::vector<std::jthread> threads;
  for (std::size_t k = 0; k < workers; ++k) threads.emplace_back(work);
  threads.clear();  // joins: the pass ends when every posting in flight is done
  return {};
}

void JobAnalyzer::processJob(const domain::Job& job, const std::string& cv) {
  const std::string id = std::to_string(job.ID);
  auto claim = jobRepo_->ClaimJob(job.ID);
  if (!claim) {
    // Without a claim another run might be assessing it: leave it pending.
    common::Log("Skipping job " + id + ": could not claim it: " + claim.error().message());
    count(&PassStats::skipped);
    return;
  }
  switch (claim->outcome) {
    case repo::ClaimOutcome::kHeldElsewhere:
      common::Log("Skipping job " + id + ": another run is analyzing it");
      count(&PassStats::skipped);
      return;
    case repo::ClaimOutcome::kNoLongerPending:
      common::Log("Skipping job " + id + ": no longer pending");
      count(&PassStats::skipped);
      return;
    case repo::ClaimOutcome::kClaimed:
      break;
  }
  // If the database connection breaks while the posting is in flight, the
  // claim ends with its session: another run may then take the posting and
  // assess it too. Both write a final status, so the cost is one repeated
  // assessment and message. The release below then finds its session gone
  // and sends nothing, so it can't free a claim of the new session.
  const JobOutcome outcome = analyzeJob(job, cv);
  writeStatus(job, outcome);
  jobRepo_->ReleaseJob(job.ID, *claim);
}

void JobAnalyzer::writeStatus(const domain::Job& job, const JobOutcome& outcome) {
  const std::string id = std::to_string(job.ID);
  const bool assessed = outcome.verdict.has_value();
  if (!assessed) {
    common::Log("Error analyzing job " + id + ": " + outcome.verdict.error().message());
  }
  const domain::JobStatus status = assessed ? domain::JobStatusAnalyzed : domain::JobStatusError;
  if (auto u = storeStatus(job, outcome, status); !u) {
    common::Log(std::string("Error updating job status to ") + (assessed ? "analyzed" : "error") +
                ": " + u.error().message());
    count(&PassStats::updateFailed);
  } else {
    count(assessed ? &PassStats::analyzed : &PassStats::errors);
  }
  if (assessed) common::Log("Successfully analyzed job " + id);
}

common::Status JobAnalyzer::storeStatus(const domain::Job& job, const JobOutcome& outcome,
                                        domain::JobStatus status) {
  if (!assessments_) return jobRepo_->UpdateJobStatus(job.ID, status);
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
  return assessments_->StoreWithStatus(row, status);
}

void JobAnalyzer::count(long PassStats::*counter) {
  std::lock_guard<std::mutex> lock(statsMu_);
  ++(stats_.*counter);
}

JobAnalyzer::JobOutcome JobAnalyzer::analyzeJob(const domain::Job& job, const std::string& cv) {
  auto stored = jobDescriptionRepo_->GetJobDescriptionByJobID(job.ID);
  if (!stored) return {.verdict = common::Fail(stored.error())};

  const domain::JobDescription jobDesc{
      .JobID = job.ID,
      .Description = std::move(stored->description),
      .Criteria = std::move(stored->criteria),
  };
  auto verdict = openRouterService_->AnalyzeJobDescription(cv, jobDesc);
  if (!verdict) return {.verdict = common::Fail(verdict.error())};

  common::Log("Analysis result for job " + std::to_string(job.ID) + ": Recommendation=" +
              verdict->Recommendation + ", Score=" + std::to_string(verdict->ConfidenceScore));

  if (rmq_) {
    if (auto p = publishCvAnalysisMessage({.JobID = job.ID}); !p) {
      common::Log("Warning: Failed to publish CV analysis message: " + p.error().message());
      count(&PassStats::publishFailures);
    }
  }
  return {.verdict = std::move(*verdict)};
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
  }

  std::unique_ptr<repo::AssessmentStore> assessments;
  if (settings.storeVerdicts) assessments = std::make_unique<repo::AssessmentRepository>(db);

  return std::make_unique<JobAnalyzer>(
      std::move(jobRepo), std::move(jobDescriptionRepo),
      std::make_unique<services::OpenRouterService>(settings.chat.model, settings.chat.apiKey,
                                                    settings.chat.baseURL),
      std::move(rmq),
      AnalyzerOptions{.concurrency = settings.concurrency, .model = settings.chat.model},
      std::move(assessments));
}

}  // namespace cron
