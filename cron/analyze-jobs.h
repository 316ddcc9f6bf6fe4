#ifndef FITSWEEP_CRON_ANALYZE_JOBS_H_
#define FITSWEEP_CRON_ANALYZE_JOBS_H_

#include <memory>
#include <string>

#include "common/error.h"
#include "cron/pass_stats.h"
#include "infrastructure/config.h"
#include "infrastructure/db.h"
#include "infrastructure/rabbitmq/message.h"
#include "infrastructure/rabbitmq/rabbitmq.h"
#include "internal/domain/domain.h"
#include "internal/repo/job-description.h"
#include "internal/repo/job.h"
#include "internal/services/openrouter.h"

namespace cron {

// The exchange and routing key under which assessed postings are announced.
inline constexpr char kCvAnalysisExchange[] = "scraper_exchange";
inline constexpr char kCvAnalysisRoutingKey[] = "cv.analyze";

// The batch driver: one pass over the pending postings, each assessed
// against the CV, announced on the broker when there is one, and marked
// analyzed or error. One analyzer serves one pass.
class JobAnalyzer {
 public:
  // `rmq` may be null: the pass then publishes nothing. `cvPath` is read
  // relative to the working directory.
  JobAnalyzer(std::unique_ptr<repo::JobStore> jobRepo,
              std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo,
              std::unique_ptr<services::FitAssessment> openRouterService,
              std::unique_ptr<rabbitmq::Publisher> rmq, std::string cvPath = "cv.txt");

  // One pass over every posting pending at its start. Returns, unchanged,
  // the error of reading the pending postings or the CV file; a failure of
  // one posting only marks it as error.
  common::Status AnalyzeJobs();

  // What the pass has done so far; complete once AnalyzeJobs returned.
  const PassStats& stats() const { return stats_; }

 private:
  // Assesses one posting; returns the first error met, unchanged.
  common::Status analyzeJob(const domain::Job& job, const std::string& cv);

  // Encodes and publishes the announcement of one assessed posting.
  common::Status publishCvAnalysisMessage(const rabbitmq::CvAnalyzeMessage& message);

  std::unique_ptr<repo::JobStore> jobRepo_;
  std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo_;
  std::unique_ptr<services::FitAssessment> openRouterService_;
  std::unique_ptr<rabbitmq::Publisher> rmq_;
  std::string cvPath_;
  PassStats stats_;
};

// Builds the analyzer over `db` with the real collaborators: both
// repositories, an OpenRouterService for `settings.chat`, and a broker client
// for `settings.brokerURL`, or none (after the warning "Warning: Failed to
// create RabbitMQ client: <error text>") when the broker fails. Never fails.
std::unique_ptr<JobAnalyzer> NewJobAnalyzer(std::shared_ptr<infrastructure::DB> db,
                                            const infrastructure::Settings& settings);

}  // namespace cron

#endif  // FITSWEEP_CRON_ANALYZE_JOBS_H_
