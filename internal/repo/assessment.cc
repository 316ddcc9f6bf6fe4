#include "internal/repo/assessment.h"

#include <charconv>
#include <cmath>
#include <set>
#include <type_traits>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/redact.h"
#include "common/utf8.h"
#include "infrastructure/pg.h"
#include "internal/repo/job.h"
#include "internal/repo/scan.h"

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
    "  error                   text\n"
    ")";
const std::string_view kCreateAssessmentsIndex =
    "CREATE INDEX IF NOT EXISTS job_assessments_latest\n"
    "  ON job_assessments (job_id, assessed_at DESC, id DESC)";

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
                                         "error"};

// Serialises the creation of the table between runs that start together.
// The one-key (bigint) form of the advisory lock never meets the two-key
// form of the postings' claims.
constexpr std::string_view kCreationLock = "SELECT pg_advisory_xact_lock(1718843248)";

constexpr std::string_view kTableExists = "SELECT to_regclass($1) IS NOT NULL";
constexpr std::string_view kTableColumns =
    "SELECT attname FROM pg_attribute"
    " WHERE attrelid = to_regclass($1) AND attnum > 0 AND NOT attisdropped";

// The verdict's columns take NULL for an error and the error's column NULL
// for a verdict; a usage figure given as empty text is NULL.
constexpr std::string_view kInsertAssessment =
    "INSERT INTO job_assessments (job_id, assessed_at, model, outcome, recommendation,"
    " confidence_score, experience_match, summary, matching_skills, missing_skills,"
    " improvement_suggestions, prompt_tokens, completion_tokens, cost, error)"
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
    " CASE WHEN NOT o.verdict THEN $15::text END"
    " FROM (SELECT $4::text AS outcome, $4::text = 'analyzed' AS verdict) AS o";

// The latest row of each posting, filtered and ordered for the report. A
// score outside 0 to 100 can't be ranked: such a row comes after every
// valid one and only when no least score above 0 is asked for.
// $1 the least score, $2 whether to show every outcome, $3 the seconds to
// look back or empty for all.
constexpr std::string_view kSelectLatest =
    "SELECT a.job_id, a.assessed_at, a.model, a.outcome, a.recommendation,"
    " a.confidence_score, a.experience_match, a.summary, a.matching_skills,"
    " a.missing_skills, a.improvement_suggestions, a.prompt_tokens,"
    " a.completion_tokens, a.cost, a.error, j.title, j.company, j.location, j.job_link"
    " FROM (SELECT DISTINCT ON (job_id) * FROM job_assessments"
    "       ORDER BY job_id, assessed_at DESC, id DESC) AS a"
    " LEFT JOIN jobs AS j ON j.id = a.job_id"
    " WHERE ($3::text = ''"
    "        OR a.assessed_at >= now() - NULLIF($3::text, '')::bigint * interval '1 second')"
    "   AND ((a.outcome = 'analyzed'"
    "         AND CASE WHEN a.confidence_score BETWEEN 0 AND 100"
    "                  THEN a.confidence_score >= $1::bigint ELSE $1::bigint <= 0 END"
    "         AND ($2::boolean OR a.recommendation = 'apply'))"
    "        OR (a.outcome <> 'analyzed' AND $2::boolean AND $1::bigint <= 0))"
    " ORDER BY a.outcome = 'analyzed' DESC,"
    "          a.confidence_score BETWEEN 0 AND 100 DESC NULLS LAST,"
    "          a.confidence_score DESC NULLS LAST, a.assessed_at DESC, a.job_id";

// `text` as PostgreSQL can store it, and without the run's secrets (a
// service may echo one in its error text): a NUL byte and each byte that is
// not part of valid UTF-8 become U+FFFD, each secret "[redacted]".
std::string storable(std::string_view raw) {
  const std::string redacted = common::Redact(raw);
  std::string_view text = redacted;
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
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

std::string jsonList(const std::vector<std::string>& items) {
  common::json::Writer w;
  w.BeginArray();
  for (const std::string& item : items) w.String(storable(item));
  w.EndArray();
  return w.Take();
}

template <class T>
std::string optionalNumber(const std::optional<T>& value) {
  if (!value) return "";
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*value)) return "";
  }
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// The value of a column that may be NULL.
std::optional<std::string> optionalText(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::nullopt;
  return std::string(PQgetvalue(result, row, column), PQgetlength(result, row, column));
}

common::Result<std::optional<std::int64_t>> optionalInt64(const PGresult* result, int row,
                                                          int column) {
  if (PQgetisnull(result, row, column)) return std::nullopt;
  auto value = ScanInt64(result, row, column);
  if (!value) return common::Fail(value.error());
  return *value;
}

common::Result<std::optional<double>> optionalDouble(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::nullopt;
  const char* text = PQgetvalue(result, row, column);
  const char* end = text + PQgetlength(result, row, column);
  double value = 0;
  const auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || stop != end) {
    return common::Fail("column " + std::to_string(column) + " \"" + PQfname(result, column) +
                        "\": cannot convert " + text + " to a number");
  }
  return value;
}

// A jsonb list of strings; NULL gives an empty list.
common::Result<std::vector<std::string>> stringList(const PGresult* result, int row, int column) {
  std::vector<std::string> items;
  const auto text = optionalText(result, row, column);
  if (!text) return items;
  auto value = common::json::Parse(*text);
  common::Status decoded = value ? common::json::DecodeStringList(*value, &items)
                                 : common::Status(common::Fail(value.error()));
  if (!decoded) {
    return common::Fail("column " + std::to_string(column) + " \"" + PQfname(result, column) +
                        "\": " + decoded.error().message());
  }
  return items;
}

// Converts one row of kSelectLatest.
common::Result<ReportEntry> scanEntry(const PGresult* r, int row) {
  ReportEntry entry;
  Assessment& a = entry.assessment;
  auto jobID = ScanInt64(r, row, 0);
  if (!jobID) return common::Fail(jobID.error());
  a.jobID = *jobID;
  auto assessedAt = ScanTime(r, row, 1);
  if (!assessedAt) return common::Fail(assessedAt.error());
  a.assessedAt = assessedAt->value_or(domain::Timestamp{});
  a.model = optionalText(r, row, 2).value_or("");
  if (optionalText(r, row, 3) == "analyzed") {
    domain::JobAnalysisResult& v = a.verdict.emplace();
    v.Recommendation = optionalText(r, row, 4).value_or("");
    auto score = optionalInt64(r, row, 5);
    if (!score) return common::Fail(score.error());
    v.ConfidenceScore = score->value_or(0);
    v.ExperienceMatch = optionalText(r, row, 6).value_or("");
    v.Summary = optionalText(r, row, 7).value_or("");
    std::vector<std::string>* lists[] = {&v.MatchingSkills, &v.MissingSkills,
                                         &v.ImprovementSuggestions};
    for (int i = 0; i < 3; ++i) {
      auto list = stringList(r, row, 8 + i);
      if (!list) return common::Fail(list.error());
      *lists[i] = std::move(*list);
    }
  } else {
    a.error = optionalText(r, row, 14).value_or("");
  }
  auto prompt = optionalInt64(r, row, 11);
  if (!prompt) return common::Fail(prompt.error());
  auto completion = optionalInt64(r, row, 12);
  if (!completion) return common::Fail(completion.error());
  auto cost = optionalDouble(r, row, 13);
  if (!cost) return common::Fail(cost.error());
  a.usage = {.reported = *prompt || *completion ? 1 : 0,
             .costed = *cost ? 1 : 0,
             .promptTokens = prompt->value_or(0),
             .completionTokens = completion->value_or(0),
             .cost = cost->value_or(0)};
  entry.title = optionalText(r, row, 15).value_or("");
  entry.company = optionalText(r, row, 16).value_or("");
  entry.location = optionalText(r, row, 17).value_or("");
  entry.jobLink = optionalText(r, row, 18).value_or("");
  return entry;
}

}  // namespace

common::Status AssessmentRepository::EnsureTable() {
  const std::vector<std::string> table = {std::string(kAssessmentsTable)};
  common::Status created = db_->InTransaction([&](infrastructure::Tx& tx) -> common::Status {
    if (auto lock = tx.Exec(kCreationLock, {}); !lock) return common::Fail(lock.error());
    auto exists = tx.Exec(kTableExists, table);
    if (!exists) return common::Fail(exists.error());
    if (std::string_view(PQgetvalue(exists->get(), 0, 0)) == "t") return {};
    for (std::string_view statement : {kCreateAssessmentsTable, kCreateAssessmentsIndex}) {
      if (auto r = tx.Exec(statement, {}); !r) return common::Fail(r.error());
    }
    return {};
  });
  if (!created) return created;
  return CheckTable();
}

common::Status AssessmentRepository::CheckTable() {
  const std::vector<std::string> table = {std::string(kAssessmentsTable)};
  auto exists = db_->Exec(kTableExists, table);
  if (!exists) return common::Fail(exists.error());
  if (std::string_view(PQgetvalue(exists->get(), 0, 0)) != "t") {
    return common::Fail(common::ErrorCode::kNotFound,
                        "table " + std::string(kAssessmentsTable) + " does not exist");
  }
  auto columns = db_->Exec(kTableColumns, table);
  if (!columns) return common::Fail(columns.error());
  std::set<std::string_view> present;
  for (int i = 0; i < PQntuples(columns->get()); ++i) {
    present.insert(PQgetvalue(columns->get(), i, 0));
  }
  std::vector<std::string_view> missing;
  for (std::string_view column : kColumns) {
    if (!present.contains(column)) missing.push_back(column);
  }
  if (missing.empty()) return {};
  std::string names;
  for (std::string_view column : missing) {
    names.append(names.empty() ? "" : ", ").append(column);
  }
  return common::Fail("table " + std::string(kAssessmentsTable) + " has no column" +
                      (missing.size() > 1 ? "s " : " ") + names);
}

common::Status AssessmentRepository::StoreWithStatus(const Assessment& a,
                                                     domain::JobStatus status) {
  const domain::JobAnalysisResult empty;
  const domain::JobAnalysisResult& v = a.verdict ? *a.verdict : empty;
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
  };
  return db_->InTransaction([&](infrastructure::Tx& tx) -> common::Status {
    if (auto r = tx.Exec(kInsertAssessment, params); !r) return common::Fail(r.error());
    return UpdateJobStatusIn(tx, a.jobID, status);
  });
}

common::Result<std::vector<ReportEntry>> AssessmentRepository::LatestAssessments(
    const ReportFilter& filter) {
  std::vector<ReportEntry> entries;
  common::Status walk =
      db_->ExecEachRow(kSelectLatest,
                       {std::to_string(filter.minScore), filter.all ? "true" : "false",
                        filter.withinSeconds ? std::to_string(*filter.withinSeconds) : ""},
                       [&entries](const PGresult* row) -> common::Status {
                         auto entry = scanEntry(row, 0);
                         if (!entry) return common::Fail(entry.error());
                         entries.push_back(std::move(*entry));
                         return {};
                       });
  if (!walk) return common::Fail(walk.error());
  return entries;
}

}  // namespace repo
