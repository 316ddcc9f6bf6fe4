#include "internal/repo/job.h"

#include <cstdint>
#include <deque>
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
constexpr std::string_view kUpdatePendingJobStatus =
    "UPDATE jobs SET status = $1 WHERE id = $2 AND status = $3";

// Every column a run reads or writes; with no rows.
constexpr std::string_view kProbeColumns =
    "SELECT id, title, company, company_link, location, job_link, job_timestamp, status "
    "FROM jobs WHERE false";
constexpr std::string_view kCountPending = "SELECT count(*) FROM jobs WHERE status = 0";

// Converts the seven columns of one row, in column order; Provider stays 0
// and the five text columns are checked but not kept (see domain::Job). A
// value that doesn't convert marks the posting (Job::ReadError); only what
// is not about one row fails the read: an id that can't be read (the posting
// can't be named) or a job_timestamp column of a type that can't be read at
// all (the schema's fault: setting every posting aside would be worse).
common::Result<domain::Job> scanJob(const PGresult* result, int row) {
  domain::Job job;
  auto id = ScanInt64(result, row, 0);
  if (!id) return common::Fail(id.error());
  job.ID = *id;
  if (auto typed = CheckTimeColumn(result, 6); !typed) return common::Fail(typed.error());
  for (int column = 1; column <= 5; ++column) {
    if (auto text = CheckText(result, row, column); !text) {
      job.ReadError = text.error().message();
      return job;
    }
  }
  auto posted = ScanTime(result, row, 6);
  if (!posted) {
    job.ReadError = posted.error().message();
    return job;
  }
  job.JobPostTime = *posted;
  return job;
}

}  // namespace

// The rows are converted as they arrive, so the whole result never sits in
// memory beside the records made from it; and they are kept in a deque,
// which grows without holding its old and new storage at once.
common::Result<std::deque<domain::Job>> JobRepository::GetJobsByStatus(domain::JobStatus status) {
  std::deque<domain::Job> jobs;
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

// The parameters go status first, then the id.
infrastructure::Statement JobStatusUpdate(std::int64_t jobID, domain::JobStatus status) {
  return {kUpdateJobStatus, {std::to_string(status), std::to_string(jobID)}};
}

infrastructure::Statement PendingJobStatusUpdate(std::int64_t jobID, domain::JobStatus status) {
  return {
      kUpdatePendingJobStatus,
      {std::to_string(status), std::to_string(jobID), std::to_string(domain::JobStatusPending)}};
}

common::Status JobRepository::UpdateJobStatus(std::int64_t jobID, domain::JobStatus status) {
  const infrastructure::Statement update = JobStatusUpdate(jobID, status);
  auto result = db_->Exec(update.sql, update.params);
  if (!result) return common::Fail(result.error());
  return {};
}

common::Status UpdateJobStatusIn(infrastructure::Tx& tx, std::int64_t jobID,
                                 domain::JobStatus status) {
  const infrastructure::Statement update = JobStatusUpdate(jobID, status);
  auto result = tx.Exec(update.sql, update.params);
  if (!result) return common::Fail(result.error());
  return {};
}

common::Status JobRepository::CheckColumns() {
  if (auto r = db_->Exec(kProbeColumns, {}); !r) return common::Fail(r.error());
  return {};
}

common::Result<std::int64_t> JobRepository::CountPending() {
  auto r = db_->Exec(kCountPending, {});
  if (!r) return common::Fail(r.error());
  return ScanInt64(r->get(), 0, 0);
}

std::unique_ptr<JobRepository> NewJobRepository(std::shared_ptr<infrastructure::DB> db) {
  return std::make_unique<JobRepository>(std::move(db));
}

}  // namespace repo
