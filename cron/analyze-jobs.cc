#include "cron/analyze-jobs.h"

#include <cstdlib>

#include "common/file.h"
#include "common/log.h"

namespace cron {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

JobAnalyzer::JobAnalyzer(std::shared_ptr<infrastructure::DB> db,
                         std::unique_ptr<repo::JobStore> jobRepo,
                         std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo,
                         std::unique_ptr<services::FitAssessment> openRouterService,
                         std::unique_ptr<rabbitmq::Publisher> rmq, std::string cvPath)
    : db_(std::move(db)),
      jobRepo_(std::move(jobRepo)),
      jobDescriptionRepo_(std::move(jobDescriptionRepo)),
      openRouterService_(std::move(openRouterService)),
      rmq_(std::move(rmq)),
      cvPath_(std::move(cvPath)) {}

common::Status JobAnalyzer::AnalyzeJobs() {
  auto jobs = jobRepo_->GetJobsByStatus(domain::JobStatusPending);
  if (!jobs) return common::Fail(jobs.error());
  common::Log("Found " + std::to_string(jobs->size()) + " jobs to analyze");

  auto cv = common::ReadFile(cvPath_);
  if (!cv) return common::Fail(cv.error());

  for (const domain::Job& job : *jobs) {
    if (common::Status s = analyzeJob(job, *cv); !s) {
      common::Log("Error analyzing job " + std::to_string(job.ID) + ": " + s.error().message());
      if (auto u = jobRepo_->UpdateJobStatus(job.ID, domain::JobStatusError); !u) {
        common::Log("Error updating job status to error: " + u.error().message());
      }
      continue;
    }
    if (auto u = jobRepo_->UpdateJobStatus(job.ID, domain::JobStatusAnalyzed); !u) {
      common::Log("Error updating job status to analyzed: " + u.error().message());
    }
    common::Log("Successfully analyzed job " + std::to_string(job.ID));
  }
  return {};
}

common::Status JobAnalyzer::analyzeJob(const domain::Job& job, const std::string& cv) {
  auto stored = jobDescriptionRepo_->GetJobDescriptionByJobID(job.ID);
  if (!stored) return common::Fail(stored.error());

  const domain::JobDescription jobDesc{
      .JobID = job.ID,
      .Description = std::move(stored->description),
      .Criteria = std::move(stored->criteria),
  };
  auto verdict = openRouterService_->AnalyzeJobDescription(cv, jobDesc);
  if (!verdict) return common::Fail(verdict.error());

  common::Log("Analysis result for job " + std::to_string(job.ID) + ": Recommendation=" +
              verdict->Recommendation + ", Score=" + std::to_string(verdict->ConfidenceScore));

  if (rmq_) {
    if (auto p = publishCvAnalysisMessage({.JobID = job.ID}); !p) {
      common::Log("Warning: Failed to publish CV analysis message: " + p.error().message());
    }
  }
  return {};
}

common::Status JobAnalyzer::publishCvAnalysisMessage(const rabbitmq::CvAnalyzeMessage& message) {
  return rmq_->Publish(rabbitmq::kCvAnalysisRoutingKey, rabbitmq::kCvAnalysisExchange,
                       rabbitmq::Marshal(message));
}

std::unique_ptr<JobAnalyzer> NewJobAnalyzer(std::shared_ptr<infrastructure::DB> db) {
  const std::string apiKey = EnvOrEmpty("OPENROUTER_API_KEY");
  const std::string model = EnvOrEmpty("CV_AI_MODEL");
  const std::string baseURL =
      infrastructure::getEnv("OPENROUTER_BASE_URL", services::kDefaultBaseURL);

  auto jobRepo = repo::NewJobRepository(db);
  auto jobDescriptionRepo = repo::NewJobDescriptionRepository(db);

  std::unique_ptr<rabbitmq::Publisher> rmq;
  if (auto client = rabbitmq::NewRabbitMQClient(); client) {
    rmq = std::move(*client);
  } else {
    common::Log("Warning: Failed to create RabbitMQ client: " + client.error().message());
  }

  return std::make_unique<JobAnalyzer>(
      std::move(db), std::move(jobRepo), std::move(jobDescriptionRepo),
      std::make_unique<services::OpenRouterService>(model, apiKey, baseURL), std::move(rmq));
}

}  // namespace cron
