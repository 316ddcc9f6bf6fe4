#ifndef FITSWEEP_INTERNAL_REPO_ASSESSMENT_H_
#define FITSWEEP_INTERNAL_REPO_ASSESSMENT_H_

// The table job_assessments, fitsweep's own: one row per assessment that
// reached a verdict or failed, kept beside the pipeline's tables.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "infrastructure/db.h"
#include "internal/domain/domain.h"
#include "internal/domain/usage.h"
#include "internal/domain/verdict.h"

namespace repo {

// The table's name and its statements of creation: the table, then the
// index that the report's query walks (the latest row of each posting).
// schema/pipeline.sql holds the same statements.
inline constexpr std::string_view kAssessmentsTable = "job_assessments";
extern const std::string_view kCreateAssessmentsTable;
extern const std::string_view kCreateAssessmentsIndex;
// The index that finds a stored verdict by its request's digest; made at
// start when verdicts are reused.
extern const std::string_view kCreateRequestIndex;

// One assessment of one posting, as a row of job_assessments stores it.
struct Assessment {
  std::int64_t jobID = 0;
  domain::Timestamp assessedAt{};  // stored as a timestamptz
  std::string model{};             // the model identifier the request named
  // The verdict of an assessment that reached one (outcome "analyzed"); none
  // for one that failed (outcome "error").
  std::optional<domain::JobAnalysisResult> verdict{};
  std::string error{};  // the failure's text; empty with a verdict
  // What its chat requests cost; the row keeps the tokens and the cost,
  // NULL where no reply gave them (a row read back has `requests` and
  // `totalTokens` 0, and `reported`, `costed` 1 for a figure present).
  domain::Usage usage{};
  // The SHA-256 (hex) of the request body sent, or that would have been
  // sent when the verdict was reused; empty (NULL) when no request was built.
  std::string requestSHA256{};
  // The row whose verdict this one reused instead of sending the request.
  std::optional<std::int64_t> reusedFrom{};
  // Made by a shadow model beside the posting's own assessment: it never
  // decided the posting's status, and the report passes over it.
  bool shadow = false;

  // Takes `outcome` as the row's verdict, or its error's text.
  void SetOutcome(const common::Result<domain::JobAnalysisResult>& outcome);

  // "analyzed" or "error", as the outcome column holds it.
  std::string_view Outcome() const { return verdict ? "analyzed" : "error"; }

  // The posting's status after this assessment: analyzed with a verdict,
  // error without.
  domain::JobStatus Status() const {
    return verdict ? domain::JobStatusAnalyzed : domain::JobStatusError;
  }

  bool operator==(const Assessment&) const = default;
};

// A stored verdict that may stand in for an identical request.
struct ReusableVerdict {
  std::int64_t rowID = 0;  // its row's id
  std::int64_t jobID = 0;  // the posting it was made for
  domain::Timestamp assessedAt{};
  domain::JobAnalysisResult verdict{};

  bool operator==(const ReusableVerdict&) const = default;
};

// The verdict in the columns recommendation, confidence_score,
// experience_match, summary, matching_skills, missing_skills and
// improvement_suggestions of `row` of `result`, found by name: NULL text is
// empty, a NULL list has no items. Errors: a column that is missing, or a
// value that doesn't convert, named.
common::Result<domain::JobAnalysisResult> ScanVerdict(const PGresult* result, int row);

// Stores `assessment` inside the open transaction `tx`, as
// AssessmentRepository::StoreWithStatus does. Errors: the database's own,
// unwrapped.
common::Status StoreAssessmentIn(infrastructure::Tx& tx, const Assessment& assessment);

// One model's latest verdict on one posting, with what an evaluation shows
// of the posting (empty when its row is gone or NULL).
struct ModelVerdict {
  std::int64_t jobID = 0;
  std::string model{};
  std::string recommendation{};
  std::optional<std::int64_t> score{};  // as stored; none for NULL
  std::string summary{};
  std::string title{};
  std::string company{};
  // Prompt and completion tokens together; none when the row has neither.
  std::optional<std::int64_t> tokens{};
  std::optional<double> cost{};  // none when no reply gave one

  bool operator==(const ModelVerdict&) const = default;
};

// Which verdicts an evaluation reads.
struct VerdictFilter {
  // Only latest verdicts made within this many seconds before now; none: all.
  std::optional<std::int64_t> withinSeconds{};
  std::string model{};  // only this model's; empty: every model's
};

// The table over the shared database handle, which it doesn't own: stores
// assessments and prepares the table; the report reads it (see
// internal/report/query.h).
class AssessmentRepository {
 public:
  explicit AssessmentRepository(std::shared_ptr<infrastructure::DB> db) : db_(std::move(db)) {}

  // Creates the table and its index when the table is missing, or adds the
  // columns that a table made by an earlier version lacks; with `forReuse`
  // also the index of request digests. Then checks it as CheckTable does.
  // Concurrent starts on one database serialise on an advisory lock, so that
  // only one creates or alters it.
  common::Status EnsureTable(bool forReuse = false);

  // Checks that the table exists with every column this program uses.
  // Errors: "table job_assessments does not exist", "table job_assessments
  // has no column <name>" (or "no columns <a>, <b>"), the database's own.
  common::Status CheckTable();

  // Stores `assessment` and writes `status` into its posting in one
  // transaction: either both are kept or neither. Text that PostgreSQL can't
  // hold (a NUL byte, bytes that are not UTF-8) is stored as U+FFFD. Errors:
  // the database's own, unwrapped.
  common::Status StoreWithStatus(const Assessment& assessment, domain::JobStatus status);

  // Stores `assessment` alone, as StoreWithStatus does, leaving its posting
  // as it is. Errors: the database's own, unwrapped.
  common::Status Store(const Assessment& assessment);

  // The newest verdict stored for a request whose body has the digest
  // `requestSHA256`, made at most `withinSeconds` ago, or none. Errors and
  // verdicts that were themselves reused are never returned, so a verdict
  // is never older than the window says. Errors: the database's own.
  common::Result<std::optional<ReusableVerdict>> FindReusable(std::string_view requestSHA256,
                                                              std::int64_t withinSeconds);

  // The latest verdict of each model on each posting that `filter` lets
  // through, by model, then by posting id. Failed assessments hold no
  // verdict and are passed over: a model's latest verdict may be older than
  // its latest failure. Errors: the database's own, or a column that can't
  // be read.
  common::Result<std::vector<ModelVerdict>> LatestVerdictsByModel(const VerdictFilter& filter);

 private:
  std::shared_ptr<infrastructure::DB> db_;
};

}  // namespace repo

#endif  // FITSWEEP_INTERNAL_REPO_ASSESSMENT_H_
