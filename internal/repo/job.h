#ifndef FITSWEEP_INTERNAL_REPO_JOB_H_
#define FITSWEEP_INTERNAL_REPO_JOB_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "infrastructure/db.h"
#include "internal/domain/domain.h"

namespace repo {

// What a try to claim a posting found.
enum class ClaimOutcome {
  kClaimed,          // this run holds the posting until it releases it
  kHeldElsewhere,    // another run (or another holder of the same key) holds it
  kNoLongerPending,  // claimed, but its status is no longer pending (released again)
};

// A claim on one posting. `session` is the database session that holds it.
struct Claim {
  ClaimOutcome outcome = ClaimOutcome::kClaimed;
  std::uint64_t session = 0;
};

// Reads postings by status and writes a posting's status. The seam through
// which the job analyzer reaches the `jobs` table; tests replace it.
class JobStore {
 public:
  virtual ~JobStore() = default;

  // Every posting whose status is `status`, in the order the server delivers
  // them. One row that can't be converted fails the whole read.
  virtual common::Result<std::vector<domain::Job>> GetJobsByStatus(domain::JobStatus status) = 0;

  // Writes `status` into the posting `jobID`. An id without a row is no error.
  virtual common::Status UpdateJobStatus(std::int64_t jobID, domain::JobStatus status) = 0;

  // Claims the posting `jobID` for this run without waiting: when another run
  // holds it the outcome says so at once. A claimed posting whose status is
  // no longer pending is released again and reported as such. Errors: the
  // database's own, unwrapped; nothing is held then.
  virtual common::Result<Claim> ClaimJob(std::int64_t jobID) = 0;

  // Gives up a claim that ClaimJob returned as kClaimed. Best effort: a claim
  // whose session has ended is already gone, and errors are dropped, since
  // the claim ends with the session anyway.
  virtual void ReleaseJob(std::int64_t jobID, const Claim& claim) = 0;
};

// The JobStore over the shared database handle, which it doesn't own.
class JobRepository final : public JobStore {
 public:
  explicit JobRepository(std::shared_ptr<infrastructure::DB> db) : db_(std::move(db)) {}

  common::Result<std::vector<domain::Job>> GetJobsByStatus(domain::JobStatus status) override;
  common::Status UpdateJobStatus(std::int64_t jobID, domain::JobStatus status) override;
  common::Result<Claim> ClaimJob(std::int64_t jobID) override;
  void ReleaseJob(std::int64_t jobID, const Claim& claim) override;

 private:
  std::shared_ptr<infrastructure::DB> db_;
};

// Writes `status` into the posting `jobID` inside the open transaction `tx`,
// with the statement that JobRepository::UpdateJobStatus runs on its own.
common::Status UpdateJobStatusIn(infrastructure::Tx& tx, std::int64_t jobID,
                                 domain::JobStatus status);

// A repository over `db`; contacts nothing.
std::unique_ptr<JobRepository> NewJobRepository(std::shared_ptr<infrastructure::DB> db);

}  // namespace repo

#endif  // FITSWEEP_INTERNAL_REPO_JOB_H_
