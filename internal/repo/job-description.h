#ifndef FITSWEEP_INTERNAL_REPO_JOB_DESCRIPTION_H_
#define FITSWEEP_INTERNAL_REPO_JOB_DESCRIPTION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "infrastructure/db.h"

namespace repo {

// A posting's stored description text and criteria.
struct StoredDescription {
  std::string description;
  std::map<std::string, std::string> criteria;
};

// Reads a posting's description. The seam through which the job analyzer
// reaches the `job_descriptions` table; tests replace it.
class JobDescriptionStore {
 public:
  virtual ~JobDescriptionStore() = default;

  // The description and criteria of posting `jobID`; both empty, and no
  // error, when the posting has no description row. Errors:
  // "error fetching job description: <cause>",
  // "error unmarshaling job criteria: <cause>", where <cause> is the inner
  // error's text.
  virtual common::Result<StoredDescription> GetJobDescriptionByJobID(std::int64_t jobID) = 0;
};

// The JobDescriptionStore over the shared database handle.
class JobDescriptionRepository final : public JobDescriptionStore {
 public:
  explicit JobDescriptionRepository(std::shared_ptr<infrastructure::DB> db) : db_(std::move(db)) {}

  common::Result<StoredDescription> GetJobDescriptionByJobID(std::int64_t jobID) override;

  // Selects, with no rows, every column a run reads from job_descriptions,
  // which fails on the first one missing. Errors: the database's own,
  // unwrapped (a missing table or column is of kind not found).
  common::Status CheckColumns();

 private:
  std::shared_ptr<infrastructure::DB> db_;
};

// The statement that reads posting `jobID`'s description, for a caller that
// runs it beside others in one round trip (see LedgerOptions).
infrastructure::Statement JobDescriptionRead(std::int64_t jobID);

// What `answer`, the outcome of JobDescriptionRead's statement, comes to:
// exactly what GetJobDescriptionByJobID returns for it.
common::Result<StoredDescription> JobDescriptionFrom(
    const common::Result<infrastructure::PgResult>& answer);

// A repository over `db`; contacts nothing.
std::unique_ptr<JobDescriptionRepository> NewJobDescriptionRepository(
    std::shared_ptr<infrastructure::DB> db);

}  // namespace repo

#endif  // FITSWEEP_INTERNAL_REPO_JOB_DESCRIPTION_H_
