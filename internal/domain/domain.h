#ifndef FITSWEEP_INTERNAL_DOMAIN_DOMAIN_H_
#define FITSWEEP_INTERNAL_DOMAIN_DOMAIN_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace domain {

// The status of a posting, as stored in the `status` column of `jobs`.
using JobStatus = std::int64_t;
inline constexpr JobStatus JobStatusPending = 0;   // awaiting assessment
inline constexpr JobStatus JobStatusAnalyzed = 1;  // assessment succeeded
inline constexpr JobStatus JobStatusError = 2;     // assessment failed

// The job board a posting came from. This program never reads or sets it.
using JobProvider = std::int64_t;

// A point in time, to the microsecond (PostgreSQL's resolution).
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// One stored posting.
struct Job {
  std::int64_t ID = 0;
  // Checked only so that a NULL in any of these columns sets the posting
  // aside (ReadError); nothing uses their values, so the read of the pending
  // postings leaves them empty rather than hold every row's text.
  std::string Title;
  std::string Company;
  std::string CompanyLink;
  std::string Location;
  std::string JobLink;
  JobProvider Provider = 0;  // never read from the row
  // Absent when the column is NULL. Read only so that infinity sets the
  // posting aside and a column of another type fails the read of the
  // postings; nothing uses its value.
  std::optional<Timestamp> JobPostTime;
  // Why the row could not be converted, or empty. Such a posting is not
  // assessed, only marked as error, so that it stops blocking later runs.
  std::string ReadError;
};

// A posting's description as the fit assessment receives it.
struct JobDescription {
  std::int64_t JobID = 0;
  std::string Description;
  std::map<std::string, std::string> Criteria;
};

}  // namespace domain

#endif  // FITSWEEP_INTERNAL_DOMAIN_DOMAIN_H_
