#ifndef FITSWEEP_CRON_ANALYZE_JOBS_H_
#define FITSWEEP_CRON_ANALYZE_JOBS_H_

#include <memory>
#include <string>

#include "common/error.h"
#include "infrastructure/db.h"
#include "infrastructure/rabbitmq/message.h"
#include "infrastructure/rabbitmq/rabbitmq.h"
#include "internal/domain/domain.h"
#include "internal/repo/job-description.h"
#include "internal/repo/job.h"
#include "internal/services/openrouter.h"

namespace cron {

// The batch driver: one pass over the pending postings, each assessed
// against the CV, announced on the broker when there is one, and marked
// analyzed or error. One analyzer serves one pass.
class JobAnalyzer {
 public:
  // `rmq` may be null: the pass then publishes nothing. `cvPath` is read
  // relative to the working directory.
  JobAnalyzer(std::shared_ptr<infrastructure::DB> db, std::unique_ptr<repo::JobStore> jobRepo,
              std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo,
              std::unique_ptr<services::FitAssessment> openRouterService,
              std::unique_ptr<rabbitmq::Publisher> rmq, std::string cvPath = "cv.txt");

  // One pass over every posting pending at its start. Returns, unchanged,
  // the error of reading the pending postings or the CV file; a failure of
  // one posting only marks it as error.
  common::Status AnalyzeJobs();

 private:
  // Assesses one posting; returns the first error met, unchanged.
  common::Status analyzeJob(const domain::Job& job, const std::string& cv);

  // Encodes and publishes the announcement of one assessed posting.
  common::Status publishCvAnalysisMessage(const rabbitmq::CvAnalyzeMessage& message);

  std::shared_ptr<infrastructure::DB> db_;
  std::unique_ptr<repo::JobStore> jobRepo_;
  std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo_;
  std::unique_ptr<services::FitAssessment> openRouterService_;
  std::unique_ptr<rabbitmq::Publisher> rmq_;
  std::string cvPath_;
};

// Builds the analyzer over `db` with the real collaborators: both
// repositories, an OpenRouterService from OPENROUTER_API_KEY, CV_AI_MODEL and
// OPENROUTER_BASE_URL, and a broker client, or none (after the warning
// "Warning: Failed to create RabbitMQ client: <error text>") when the
// broker fails.
// Never fails.
std::unique_ptr<JobAnalyzer> NewJobAnalyzer(std::shared_ptr<infrastructure::DB> db);

}  // namespace cron

#endif  // FITSWEEP_CRON_ANALYZE_JOBS_H_
