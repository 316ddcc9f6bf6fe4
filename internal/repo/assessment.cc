/*
 * Stores assessments as rows of a PostgreSQL table and reads verdicts back, either by the digest
 * of a request or as the latest of each model on each posting. Writes pass through
 * StoreAssessmentIn, which cleans the text, turns every value into a text parameter and leaves it
 * to the insert statement to decide which columns become NULL. Reads convert the columns with the
 * scan helpers, and the first value that doesn't convert ends the call with an error. The insert's
 * numbered parameters and the list built in StoreAssessmentIn must stay in the same order.
 */
#include "internal/repo/assessment.h"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/redact.h"
#include "common/utf8.h"
#include "infrastructure/pg.h"
#include "internal/repo/job.h"
#include "internal/repo/scan.h"
#include "internal/repo/table.h"

namespace repo {

// Kept in step with schema/pipeline.sql, which a test compares.
const std::string_view kCreateAssessmentsTable =
    "CREATE TABLE IF NOT EXISTS job_assessments (\n"
    "  id                      bigserial PRIMARY KEY,\n"
    "  job_id                  bigint NOT NULL,\n"
    "  assessed_at             timestamptz NOT NULL,\n"
    "  model                   text NOT NULL,\n"
    "  outcome                 text NOT NULL CHECK (outcome IN ('analyzed', 'error')),\n"
    "  recommendation          text,\n"
    "  confidence_score        bigint,\n"
    "  experience_match        text,\n"
    "  summary                 text,\n"
    "  matching_skills         jsonb,\n"
    "  missing_skills          jsonb,\n"
    "  improvement_suggestions jsonb,\n"
    "  prompt_tokens           bigint,\n"
    "  completion_tokens       bigint,\n"
    "  cost                    numeric,\n"
    "  error                   text,\n"
    "  request_sha256          text,\n"
    "  reused_from             bigint,\n"
    "  cached_tokens           bigint,\n"
    "  shadow                  boolean NOT NULL DEFAULT false\n"
    ")";
// Newest first within a posting, with the id deciding between rows of the same time, so a
// posting's latest row is the first one met.
const std::string_view kCreateAssessmentsIndex =
    "CREATE INDEX IF NOT EXISTS job_assessments_latest\n"
    "  ON job_assessments (job_id, assessed_at DESC, id DESC)";
// The WHERE clause repeats conditions of kSelectReusable. PostgreSQL uses a partial index only
// when the query implies the index's condition, so the two must change together.
const std::string_view kCreateRequestIndex =
    "CREATE INDEX IF NOT EXISTS job_assessments_request\n"
    "  ON job_assessments (request_sha256, assessed_at DESC)\n"
    "  WHERE outcome = 'analyzed' AND reused_from IS NULL";

namespace {

// Every column the program writes or reads.
constexpr std::string_view kColumns[] = {"id",
                                         "job_id",
                                         "assessed_at",
                                         "model",
                                         "outcome",
                                         "recommendation",
                                         "confidence_score",
                                         "experience_match",
                                         "summary",
                                         "matching_skills",
                                         "missing_skills",
                                         "improvement_suggestions",
                                         "prompt_tokens",
                                         "completion_tokens",
                                         "cost",
                                         "error",
                                         "request_sha256",
                                         "reused_from",
                                         "cached_tokens",
                                         "shadow"};

// The columns that later versions added, with their types: a table made
// before gains them at start.
constexpr std::pair<std::string_view, std::string_view> kAddedColumns[] = {
    {"request_sha256", "text"},
    {"reused_from", "bigint"},
    {"cached_tokens", "bigint"},
    {"shadow", "boolean NOT NULL DEFAULT false"}};

// kCreateRequestIndex is left out here; EnsureTable passes it separately, and only when asked to
// prepare for reuse.
const std::string_view kCreation[] = {kCreateAssessmentsTable, kCreateAssessmentsIndex};
const OwnTable kTable{kAssessmentsTable, kCreation, kColumns, kAddedColumns};

// The verdict's columns take NULL for an error and the error's column NULL
// for a verdict; a usage figure given as empty text is NULL.
constexpr std::string_view kInsertAssessment =
    "INSERT INTO job_assessments (job_id, assessed_at, model, outcome, recommendation,"
    " confidence_score, experience_match, summary, matching_skills, missing_skills,"
    " improvement_suggestions, prompt_tokens, completion_tokens, cost, error, request_sha256,"
    " reused_from, cached_tokens, shadow)"
    " SELECT $1::bigint, timestamptz 'epoch' + $2::bigint * interval '1 microsecond',"
    " $3::text, o.outcome,"
    " CASE WHEN o.verdict THEN $5::text END,"
    " CASE WHEN o.verdict THEN $6::bigint END,"
    " CASE WHEN o.verdict THEN $7::text END,"
    " CASE WHEN o.verdict THEN $8::text END,"
    " CASE WHEN o.verdict THEN $9::jsonb END,"
    " CASE WHEN o.verdict THEN $10::jsonb END,"
    " CASE WHEN o.verdict THEN $11::jsonb END,"
    " NULLIF($12::text, '')::bigint, NULLIF($13::text, '')::bigint,"
    " NULLIF($14::text, '')::numeric,"
    " CASE WHEN NOT o.verdict THEN $15::text END,"
    " NULLIF($16::text, ''), NULLIF($17::text, '')::bigint, NULLIF($18::text, '')::bigint,"
    " $19::boolean"
    " FROM (SELECT $4::text AS outcome, $4::text = 'analyzed' AS verdict) AS o";

// The latest verdict of each model on each posting, for an evaluation.
// $1 the seconds to look back or empty for all, $2 whether to read only the
// model $3.
constexpr std::string_view kSelectVerdictsByModel =
    "SELECT a.job_id, a.model, a.recommendation, a.confidence_score, a.summary,"
    " a.prompt_tokens, a.completion_tokens, a.cost, j.title, j.company"
    " FROM (SELECT DISTINCT ON (job_id, model) * FROM job_assessments"
    "       WHERE outcome = 'analyzed' AND (NOT $2::boolean OR model = $3::text)"
    "       ORDER BY job_id, model, assessed_at DESC, id DESC) AS a"
    " LEFT JOIN jobs AS j ON j.id = a.job_id"
    " WHERE $1::text = ''"
    "       OR a.assessed_at >= now() - NULLIF($1::text, '')::bigint * interval '1 second'"
    " ORDER BY a.model, a.job_id";

// The newest verdict of its own (not itself reused) for a request body's
// digest $1, made at most $2 seconds ago.
constexpr std::string_view kSelectReusable =
    "SELECT id, job_id, assessed_at, recommendation, confidence_score, experience_match,"
    " summary, matching_skills, missing_skills, improvement_suggestions"
    " FROM job_assessments"
    " WHERE request_sha256 = $1 AND outcome = 'analyzed' AND reused_from IS NULL"
    "   AND assessed_at >= now() - $2::bigint * interval '1 second'"
    " ORDER BY assessed_at DESC, id DESC LIMIT 1";

// `text` as PostgreSQL can store it, and without the run's secrets (a
// service may echo one in its error text): a NUL byte and each byte that is
// not part of valid UTF-8 become U+FFFD, each secret "[redacted]".
std::string storable(std::string_view raw) {
  // Redaction runs on the text as it came, before any byte is replaced, so that a secret is still
  // whole when it is looked for. The result needs a name because the view below points into it.
  const std::string redacted = common::Redact(raw);
  std::string_view text = redacted;
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // The loop moves on by the step's length for valid and invalid input alike, so it relies on a
    // length of at least 1 while text is left. As an example, the three bytes 'a', NUL, 'b' come
    // out as five: 'a', the three bytes of U+FFFD, 'b'.
    const common::UTF8Step step = common::DecodeUTF8(text);
    if (!step.valid || step.codePoint == 0) {
      common::AppendUtf8(out, 0xFFFD);
    } else {
      out.append(text.data(), step.length);
    }
    text.remove_prefix(step.length);
  }
  return out;
}

// Gives a JSON array as text for a jsonb parameter; an empty list becomes [] and not NULL. Items
// are cleaned before they are written, because jsonb refuses an escaped NUL character even though
// the JSON text itself would be plain ASCII.
std::string jsonList(const std::vector<std::string>& items) {
  common::json::Writer w;
  w.BeginArray();
  for (const std::string& item : items) w.String(storable(item));
  w.EndArray();
  return w.Take();
}

// Writes a number as parameter text, or empty text for none, which the insert's NULLIF turns into
// NULL. A zero stays "0" and is stored as a figure, so "not reported" and "reported as 0" remain
// apart. An infinite or NaN value counts as none. std::to_chars ignores the locale, so 0.25 is
// "0.25" everywhere, with no decimal comma for PostgreSQL to reject.
template <class T>
std::string optionalNumber(const std::optional<T>& value) {
  if (!value) return "";
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*value)) return "";
  }
  // Ample room: a 64-bit integer takes at most 20 characters and the shortest exact form of a
  // double at most 24.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// A jsonb list of strings; NULL gives an empty list.
common::Result<std::vector<std::string>> stringList(const PGresult* result, int row, int column) {
  std::vector<std::string> items;
  const auto text = ScanOptionalText(result, row, column);
  if (!text) return items;
  auto value = common::json::Parse(*text);
  // Text that isn't JSON and JSON that isn't a list of strings end in the same status, so both get
  // the column's name below. The explicit Status gives the two branches one type.
  common::Status decoded = value ? common::json::DecodeStringList(*value, &items)
                                 : common::Status(common::Fail(value.error()));
  if (!decoded) {
    // The number counts from 0: for a result of kSelectReusable, a bad missing_skills reads:
    // column 8 "missing_skills": and then the cause.
    return common::Fail("column " + std::to_string(column) + " \"" + PQfname(result, column) +
                        "\": " + decoded.error().message());
  }
  return items;
}

// The verdict's columns, by name: recommendation, confidence_score,
// experience_match, summary and the three lists.
constexpr const char* kVerdictColumns[] = {
    "recommendation",  "confidence_score", "experience_match",       "summary",
    "matching_skills", "missing_skills",   "improvement_suggestions"};

}  // namespace

common::Result<domain::JobAnalysisResult> ScanVerdict(const PGresult* r, int row) {
  // PQfnumber answers -1 for a name the result lacks, so all the names are checked here before any
  // is used as an index.
  if (common::Status s = CheckColumns(r, kVerdictColumns); !s) return common::Fail(s.error());
  const auto at = [r](const char* name) { return PQfnumber(r, name); };
  domain::JobAnalysisResult v;
  v.Recommendation = ScanOptionalText(r, row, at("recommendation")).value_or("");
  auto score = ScanOptionalInt64(r, row, at("confidence_score"));
  if (!score) return common::Fail(score.error());
  // A NULL score becomes 0 and can't be told from a stored 0 afterwards; scanModelVerdict keeps
  // the difference.
  v.ConfidenceScore = score->value_or(0);
  v.ExperienceMatch = ScanOptionalText(r, row, at("experience_match")).value_or("");
  v.Summary = ScanOptionalText(r, row, at("summary")).value_or("");
  // Pairs each column with the member it fills, so the three lists share one path for conversion
  // and errors. The pointers lead into the local v and are used only before it is returned.
  const std::pair<const char*, std::vector<std::string>*> lists[] = {
      {"matching_skills", &v.MatchingSkills},
      {"missing_skills", &v.MissingSkills},
      {"improvement_suggestions", &v.ImprovementSuggestions}};
  for (const auto& [name, items] : lists) {
    auto list = stringList(r, row, at(name));
    if (!list) return common::Fail(list.error());
    *items = std::move(*list);
  }
  return v;
}

namespace {

// The column named `name` of kSelectVerdictsByModel's results.
int column(const PGresult* r, const char* name) { return PQfnumber(r, name); }

// Converts one row of kSelectVerdictsByModel, reading its columns by name.
common::Result<ModelVerdict> scanModelVerdict(const PGresult* r, int row) {
  ModelVerdict v;
  auto jobID = ScanInt64(r, row, column(r, "job_id"));
  if (!jobID) return common::Fail(jobID.error());
  v.jobID = *jobID;
  auto score = ScanOptionalInt64(r, row, column(r, "confidence_score"));
  if (!score) return common::Fail(score.error());
  auto prompt = ScanOptionalInt64(r, row, column(r, "prompt_tokens"));
  if (!prompt) return common::Fail(prompt.error());
  auto completion = ScanOptionalInt64(r, row, column(r, "completion_tokens"));
  if (!completion) return common::Fail(completion.error());
  auto cost = ScanOptionalDouble(r, row, column(r, "cost"));
  if (!cost) return common::Fail(cost.error());
  v.score = *score;
  // One missing figure counts as 0 and two missing figures give none: 1200 prompt tokens with a
  // NULL completion make 1200, while NULL and NULL leave tokens unset.
  if (*prompt || *completion) v.tokens = prompt->value_or(0) + completion->value_or(0);
  v.cost = *cost;
  // The query joins jobs with a LEFT JOIN, so title and company are NULL when the posting's row is
  // gone; they become empty text here.
  const auto text = [&](const char* name) {
    return ScanOptionalText(r, row, column(r, name)).value_or("");
  };
  v.model = text("model");
  v.recommendation = text("recommendation");
  v.summary = text("summary");
  v.title = text("title");
  v.company = text("company");
  return v;
}

}  // namespace

// Fills one of the two members and leaves the other untouched, so it expects an assessment that
// has no outcome yet. Outcome() and Status() look only at whether a verdict is present.
void Assessment::SetOutcome(const common::Result<domain::JobAnalysisResult>& outcome) {
  if (outcome) {
    verdict = *outcome;
  } else {
    error = outcome.error().message();
  }
}

common::Status AssessmentRepository::EnsureTable(bool forReuse) {
  // The span passed on refers to this array without owning it, so the array has to live until
  // EnsureOwnTable returns.
  const std::string_view reuseIndex[] = {kCreateRequestIndex};
  return EnsureOwnTable(*db_, kTable,
                        forReuse ? std::span<const std::string_view>(reuseIndex)
                                 : std::span<const std::string_view>());
}

common::Status AssessmentRepository::CheckTable() { return CheckOwnTable(*db_, kTable); }

common::Status StoreAssessmentIn(infrastructure::Tx& tx, const Assessment& a) {
  // Stands in for the missing verdict of a failed assessment, so that all parameters can be built
  // the same way. Its values go out as "", "0" and "[]", and the insert's CASE expressions replace
  // them with NULL because the outcome isn't 'analyzed'.
  const domain::JobAnalysisResult empty;
  const domain::JobAnalysisResult& v = a.verdict ? *a.verdict : empty;
  // Position decides meaning: the first entry is $1 and the last, shadow, is $19, so a new column
  // needs its place both here and in kInsertAssessment. The second entry is a bare count since the
  // epoch that the statement multiplies by one microsecond, which holds only while
  // domain::Timestamp counts microseconds. The digest goes in as it is, and an empty one becomes
  // NULL.
  const std::vector<std::string> params = {
      std::to_string(a.jobID),
      std::to_string(a.assessedAt.time_since_epoch().count()),
      storable(a.model),
      std::string(a.Outcome()),
      storable(v.Recommendation),
      std::to_string(v.ConfidenceScore),
      storable(v.ExperienceMatch),
      storable(v.Summary),
      jsonList(v.MatchingSkills),
      jsonList(v.MissingSkills),
      jsonList(v.ImprovementSuggestions),
      optionalNumber(a.usage.ReportedPromptTokens()),
      optionalNumber(a.usage.ReportedCompletionTokens()),
      optionalNumber(a.usage.ReportedCost()),
      storable(a.error),
      a.requestSHA256,
      optionalNumber(a.reusedFrom),
      optionalNumber(a.usage.ReportedCachedTokens()),
      a.shadow ? "true" : "false",
  };
  if (auto r = tx.Exec(kInsertAssessment, params); !r) return common::Fail(r.error());
  return {};
}

common::Status AssessmentRepository::StoreWithStatus(const Assessment& a,
                                                     domain::JobStatus status) {
  return db_->InTransaction([&](infrastructure::Tx& tx) -> common::Status {
    // A failed insert returns here, before the posting's status is touched, and its error ends the
    // transaction.
    if (auto s = StoreAssessmentIn(tx, a); !s) return s;
    return UpdateJobStatusIn(tx, a.jobID, status);
  });
}

// A transaction around a single insert, because StoreAssessmentIn takes an open one.
common::Status AssessmentRepository::Store(const Assessment& a) {
  return db_->InTransaction(
      [&](infrastructure::Tx& tx) -> common::Status { return StoreAssessmentIn(tx, a); });
}

common::Result<std::optional<ReusableVerdict>> AssessmentRepository::FindReusable(
    std::string_view requestSHA256, std::int64_t withinSeconds) {
  // The window compares the database's now() with assessed_at, a time the caller supplied when
  // storing, so a gap between the two clocks shifts it.
  auto result =
      db_->Exec(kSelectReusable, {std::string(requestSHA256), std::to_string(withinSeconds)});
  if (!result) return common::Fail(result.error());
  const PGresult* r = result->get();
  // Finding nothing is a success without a value, which callers must tell apart from an error.
  // LIMIT 1 makes row 0 the only row otherwise.
  if (PQntuples(r) == 0) return std::nullopt;
  // These three columns are read by position and the verdict's by name, so id, job_id and
  // assessed_at must stay first in kSelectReusable while the others may move.
  auto id = ScanInt64(r, 0, 0);
  if (!id) return common::Fail(id.error());
  auto jobID = ScanInt64(r, 0, 1);
  if (!jobID) return common::Fail(jobID.error());
  auto assessedAt = ScanTime(r, 0, 2);
  if (!assessedAt) return common::Fail(assessedAt.error());
  auto verdict = ScanVerdict(r, 0);
  if (!verdict) return common::Fail(verdict.error());
  // assessed_at is NOT NULL in the table, so the default time is only there to unwrap the
  // optional.
  return ReusableVerdict{.rowID = *id,
                         .jobID = *jobID,
                         .assessedAt = assessedAt->value_or(domain::Timestamp{}),
                         .verdict = std::move(*verdict)};
}

// The query picks the newest analyzed row of each posting and model first and applies the time
// window afterwards. Nothing in it excludes shadow or reused rows, so these count as their model's
// verdicts too.
common::Result<std::vector<ModelVerdict>> AssessmentRepository::LatestVerdictsByModel(
    const VerdictFilter& filter) {
  std::vector<ModelVerdict> verdicts;
  // An unset window goes in as empty text, which the query takes as no limit; a window of 0
  // seconds goes in as "0" and does limit. The "false" sent with an empty model name makes the
  // query ignore the name.
  common::Status walk =
      db_->ExecEachRow(kSelectVerdictsByModel,
                       {filter.withinSeconds ? std::to_string(*filter.withinSeconds) : "",
                        filter.model.empty() ? "false" : "true", filter.model},
                       [&verdicts](const PGresult* row) -> common::Status {
                         // The callback is handed one row at a time as a result of its own, hence
                         // row 0 on every call.
                         auto verdict = scanModelVerdict(row, 0);
                         if (!verdict) return common::Fail(verdict.error());
                         verdicts.push_back(std::move(*verdict));
                         return {};
                       });
  // A failed query and a row that didn't convert both arrive here; the verdicts gathered so far
  // are dropped.
  if (!walk) return common::Fail(walk.error());
  return verdicts;
}

}  // namespace repo
