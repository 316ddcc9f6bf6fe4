// Placeholder until the PostgreSQL statements land.
#include "internal/repo/job-description.h"

namespace repo {

common::Result<StoredDescription>
JobDescriptionRepository::GetJobDescriptionByJobID(std::int64_t) {
  return common::Fail("no database client built in");
}

std::unique_ptr<JobDescriptionRepository> NewJobDescriptionRepository(
    std::shared_ptr<infrastructure::DB> db) {
  return std::make_unique<JobDescriptionRepository>(std::move(db));
}

}  // namespace repo
