#ifndef FITSWEEP_INTERNAL_REPO_JOB_H_
#define FITSWEEP_INTERNAL_REPO_JOB_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "common/error.h"
#include "infrastructure/db.h"
#include "internal/domain/domain.h"

namespace repo {

// Reads postings by status. The seam through which the job analyzer reads
// the pending postings; tests replace it.
class JobStore {
 public:
  virtual ~JobStore() = default;

  // Every posting whose status is `status`, in the order the server delivers
  // them, its text columns checked but left empty (see domain::Job). A row
  // whose values don't convert is kept with its ReadError; what is not about
  // one row (an id that can't be read, a job_timestamp column of another
  // type) fails the whole read.
  virtual common::Result<std::deque<domain::Job>> GetJobsByStatus(domain::JobStatus status) = 0;
};

// The JobStore over the shared database handle, which it doesn't own; also
// writes a posting's status.
class JobRepository final : public JobStore {
 public:
  explicit JobRepository(std::shared_ptr<infrastructure::DB> db) : db_(std::move(db)) {}

  common::Result<std::deque<domain::Job>> GetJobsByStatus(domain::JobStatus status) override;

  // Writes `status` into the posting `jobID`. An id without a row is no error.
  common::Status UpdateJobStatus(std::int64_t jobID, domain::JobStatus status);

  // Selects, with no rows, every column a run reads or writes in jobs, which
  // fails on the first one missing. Errors: the database's own, unwrapped (a
  // missing table or column is of kind not found).
  common::Status CheckColumns();

  // How many postings are pending. Errors: the database's own, unwrapped.
  common::Result<std::int64_t> CountPending();

 private:
  std::shared_ptr<infrastructure::DB> db_;
};

// Writes `status` into the posting `jobID` inside the open transaction `tx`,
// with the statement that JobRepository::UpdateJobStatus runs on its own.
common::Status UpdateJobStatusIn(infrastructure::Tx& tx, std::int64_t jobID,
                                 domain::JobStatus status);

// The statement that writes `status` into the posting `jobID`, as
// JobRepository::UpdateJobStatus runs it, for a session's ExecAll.
infrastructure::Statement JobStatusUpdate(std::int64_t jobID, domain::JobStatus status);

// The statement that writes `status` into the posting `jobID` only where it
// is still pending; the server reports how many rows it changed.
infrastructure::Statement PendingJobStatusUpdate(std::int64_t jobID, domain::JobStatus status);

// A repository over `db`; contacts nothing.
std::unique_ptr<JobRepository> NewJobRepository(std::shared_ptr<infrastructure::DB> db);

}  // namespace repo

#endif  // FITSWEEP_INTERNAL_REPO_JOB_H_
