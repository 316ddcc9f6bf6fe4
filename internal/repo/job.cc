#include "internal/repo/job.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "infrastructure/pg.h"
#include "internal/repo/scan.h"

namespace repo {
namespace {

// The statement text is kept byte for byte, white space included.
constexpr std::string_view kSelectJobsByStatus =
    "\n\t\tSELECT id, title, company, company_link, location, job_link, "
    "job_timestamp\n\t\tFROM jobs \n\t\tWHERE status = $1\n\t";

constexpr std::string_view kUpdateJobStatus = "UPDATE jobs SET status = $1 WHERE id = $2";

// Claims are PostgreSQL session-level advisory locks in the two-key form:
// the first key is fitsweep's own namespace, the second the posting's id
// reduced to 32 bits. The two-key form never meets the one-key (bigint)
// form, so a lock of another application can only share a key with us when
// it uses the same namespace number; and two ids that differ by a multiple
// of 2^32 share one key. Either collision only makes a posting look held, so
// it is postponed to a later run; it can never let two runs take one posting.
constexpr std::string_view kClaimNamespace = "1718843248";  // 0x66737770, "fswp"
constexpr std::string_view kTryClaim = "SELECT pg_try_advisory_lock($1::integer, $2::integer)";
constexpr std::string_view kReleaseClaim = "SELECT pg_advisory_unlock($1::integer, $2::integer)";
// A statement of its own after the lock, so that it sees every status
// written before the previous holder released the claim.
constexpr std::string_view kSelectStatus = "SELECT status FROM jobs WHERE id = $1";

// The parameters of kUpdateJobStatus: the status first, then the id.
std::vector<std::string> statusParams(std::int64_t jobID, domain::JobStatus status) {
  return {std::to_string(status), std::to_string(jobID)};
}

// The second key of the claim on `jobID`: its low 32 bits, as a signed int.
std::string claimKey(std::int64_t jobID) {
  return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(jobID)));
}

// Converts the seven columns of one row, in column order; Provider stays 0.
common::Result<domain::Job> scanJob(const PGresult* result, int row) {
  domain::Job job;
  auto id = ScanInt64(result, row, 0);
  if (!id) return common::Fail(id.error());
  job.ID = *id;
  std::string* texts[] = {&job.Title, &job.Company, &job.CompanyLink, &job.Location, &job.JobLink};
  for (int i = 0; i < 5; ++i) {
    auto text = ScanText(result, row, i + 1);
    if (!text) return common::Fail(text.error());
    *texts[i] = std::move(*text);
  }
  auto posted = ScanTime(result, row, 6);
  if (!posted) return common::Fail(posted.error());
  job.JobPostTime = *posted;
  return job;
}

}  // namespace

// The rows are converted as they arrive, so the whole result never sits in
// memory beside the records made from it.
common::Result<std::vector<domain::Job>> JobRepository::GetJobsByStatus(domain::JobStatus status) {
  std::vector<domain::Job> jobs;
  common::Status walk = db_->ExecEachRow(kSelectJobsByStatus, {std::to_string(status)},
                                         [&jobs](const PGresult* row) -> common::Status {
                                           auto job = scanJob(row, 0);
                                           if (!job) return common::Fail(job.error());
                                           jobs.push_back(std::move(*job));
                                           return {};
                                         });
  if (!walk) return common::Fail(walk.error());
  return jobs;
}

common::Status JobRepository::UpdateJobStatus(std::int64_t jobID, domain::JobStatus status) {
  auto result = db_->Exec(kUpdateJobStatus, statusParams(jobID, status));
  if (!result) return common::Fail(result.error());
  return {};
}

common::Status UpdateJobStatusIn(infrastructure::Tx& tx, std::int64_t jobID,
                                 domain::JobStatus status) {
  auto result = tx.Exec(kUpdateJobStatus, statusParams(jobID, status));
  if (!result) return common::Fail(result.error());
  return {};
}

common::Result<Claim> JobRepository::ClaimJob(std::int64_t jobID) {
  Claim claim;
  auto locked =
      db_->Exec(kTryClaim, {std::string(kClaimNamespace), claimKey(jobID)}, &claim.session);
  if (!locked) return common::Fail(locked.error());
  if (std::string_view(PQgetvalue(locked->get(), 0, 0)) != "t") {
    claim.outcome = ClaimOutcome::kHeldElsewhere;
    return claim;
  }
  auto status = db_->Exec(kSelectStatus, {std::to_string(jobID)});
  if (!status) {
    ReleaseJob(jobID, claim);
    return common::Fail(status.error());
  }
  const bool pending =
      PQntuples(status->get()) == 1 && !PQgetisnull(status->get(), 0, 0) &&
      std::string_view(PQgetvalue(status->get(), 0, 0)) == std::to_string(domain::JobStatusPending);
  if (!pending) {
    ReleaseJob(jobID, claim);
    claim.outcome = ClaimOutcome::kNoLongerPending;
  }
  return claim;
}

void JobRepository::ReleaseJob(std::int64_t jobID, const Claim& claim) {
  (void)db_->ExecInSession(claim.session, kReleaseClaim,
                           {std::string(kClaimNamespace), claimKey(jobID)});
}

std::unique_ptr<JobRepository> NewJobRepository(std::shared_ptr<infrastructure::DB> db) {
  return std::make_unique<JobRepository>(std::move(db));
}

}  // namespace repo
