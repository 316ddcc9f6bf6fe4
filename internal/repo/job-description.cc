/*
 * Turns a row of job_descriptions into a StoredDescription. Building the statement and
 * interpreting its answer are separate functions, so GetJobDescriptionByJobID, which runs them
 * back to back, and a caller that sends the statement itself share one conversion. A failed
 * statement and an unreadable description get the same error prefix, bad criteria get another.
 */
#include "internal/repo/job-description.h"

#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "infrastructure/pg.h"
#include "internal/repo/scan.h"

namespace repo {
namespace {

// JobDescriptionFrom reads these columns by position, 0 and 1, so their order must stay. Without
// an ORDER BY the server decides which of several rows comes first.
constexpr std::string_view kSelectDescription =
    "SELECT description, job_criteria FROM job_descriptions WHERE job_id = $1";

// Every column a run reads; with no rows.
constexpr std::string_view kProbeColumns =
    "SELECT job_id, description, job_criteria FROM job_descriptions WHERE false";

// Reads the stored criteria: a JSON object whose members are strings (null
// gives the empty text); the value null alone gives no criteria.
common::Result<std::map<std::string, std::string>> parseCriteria(std::string_view bytes) {
  auto value = common::json::Parse(bytes);
  if (!value) return common::Fail(value.error());
  // Dropped when decoding fails, so half-read criteria don't reach the caller.
  std::map<std::string, std::string> criteria;
  if (common::Status s = common::json::DecodeStringMap(*value, &criteria); !s) {
    return common::Fail(s.error());
  }
  return criteria;
}

}  // namespace

infrastructure::Statement JobDescriptionRead(std::int64_t jobID) {
  return {.sql = kSelectDescription, .params = {std::to_string(jobID)}};
}

common::Result<StoredDescription> JobDescriptionFrom(
    const common::Result<infrastructure::PgResult>& answer) {
  if (!answer) {
    return common::Fail(common::Error::Wrap("error fetching job description", answer.error()));
  }
  const PGresult* rows = answer->get();
  // Only the first row counts; a posting without a row has no description.
  if (PQntuples(rows) == 0) return StoredDescription{};

  auto description = ScanText(rows, 0, 0);
  if (!description) {
    return common::Fail(common::Error::Wrap("error fetching job description", description.error()));
  }
  // NULL criteria mean none. The check must precede the parse: libpq gives a NULL value as empty
  // text, which is not valid JSON.
  if (PQgetisnull(rows, 0, 1)) {
    return StoredDescription{.description = std::move(*description), .criteria = {}};
  }
  // The view points into the result that `answer` owns, which outlives the parse.
  auto criteria = parseCriteria(std::string_view(PQgetvalue(rows, 0, 1), PQgetlength(rows, 0, 1)));
  if (!criteria) {
    return common::Fail(common::Error::Wrap("error unmarshaling job criteria", criteria.error()));
  }
  return StoredDescription{.description = std::move(*description),
                           .criteria = std::move(*criteria)};
}

common::Result<StoredDescription> JobDescriptionRepository::GetJobDescriptionByJobID(
    std::int64_t jobID) {
  const infrastructure::Statement read = JobDescriptionRead(jobID);
  return JobDescriptionFrom(db_->Exec(read.sql, read.params));
}

common::Status JobDescriptionRepository::CheckColumns() {
  if (auto r = db_->Exec(kProbeColumns, {}); !r) return common::Fail(r.error());
  return {};
}

std::unique_ptr<JobDescriptionRepository> NewJobDescriptionRepository(
    std::shared_ptr<infrastructure::DB> db) {
  return std::make_unique<JobDescriptionRepository>(std::move(db));
}

}  // namespace repo
