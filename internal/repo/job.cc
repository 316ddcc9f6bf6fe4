// Placeholder until the PostgreSQL statements land.
#include "internal/repo/job.h"

namespace repo {

common::Result<std::vector<domain::Job>> JobRepository::GetJobsByStatus(
    domain::JobStatus) {
  return common::Fail("no database client built in");
}

common::Status JobRepository::UpdateJobStatus(std::int64_t, domain::JobStatus) {
  return common::Fail("no database client built in");
}

std::unique_ptr<JobRepository> NewJobRepository(
    std::shared_ptr<infrastructure::DB> db) {
  return std::make_unique<JobRepository>(std::move(db));
}

}  // namespace repo
