/*
 * Reads the newest assessment of each posting from PostgreSQL and turns the rows into report
 * entries. The query does all the choosing, filtering and ordering; the code binds the filter as
 * text parameters, converts each row as it arrives and appends it, so the entries keep the query's
 * order. Columns are found by name, and a column or value that can't be read makes the whole call
 * fail instead of yielding a partial list.
 */
#include "internal/report/query.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "infrastructure/pg.h"
#include "internal/repo/scan.h"

namespace report {
namespace {

// The latest row of each posting, filtered and ordered for the report. A
// score outside 0 to 100 can't be ranked: such a row comes after every
// valid one and only when no least score above 0 is asked for.
// $1 the least score, $2 whether to show every outcome, $3 the seconds to
// look back or empty for all, $4 whether to read only the model $5 (else
// only rows that are not a shadow's).
constexpr std::string_view kSelectLatest =
    "SELECT a.job_id, a.assessed_at, a.model, a.outcome, a.recommendation,"
    " a.confidence_score, a.experience_match, a.summary, a.matching_skills,"
    " a.missing_skills, a.improvement_suggestions, a.prompt_tokens,"
    " a.completion_tokens, a.cost, a.error, j.title, j.company, j.location, j.job_link,"
    " a.reused_from, a.cached_tokens, a.request_sha256"
    " FROM (SELECT DISTINCT ON (job_id) * FROM job_assessments"
    "       WHERE CASE WHEN $4::boolean THEN model = $5::text ELSE NOT shadow END"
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

// The columns of kSelectLatest that a row is read from, by name.
constexpr const char* kColumns[] = {"job_id",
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
                                    "title",
                                    "company",
                                    "location",
                                    "job_link",
                                    "reused_from",
                                    "cached_tokens",
                                    "request_sha256"};

// Converts one row of kSelectLatest, finding each column by its name.
common::Result<ReportEntry> scanEntry(const PGresult* r, int row) {
  // Comes before any lookup, since PQfnumber gives -1 for a name the result doesn't have.
  if (common::Status s = repo::CheckColumns(r, kColumns); !s) return common::Fail(s.error());
  const auto at = [r](const char* name) { return PQfnumber(r, name); };
  const auto text = [&](const char* name) {
    // NULL reads as empty text. The LEFT JOIN makes title, company, location and job_link NULL for
    // an assessment whose posting has no row in jobs, and such an entry is still reported.
    return repo::ScanOptionalText(r, row, at(name)).value_or("");
  };
  ReportEntry entry;
  repo::Assessment& a = entry.assessment;
  auto jobID = repo::ScanInt64(r, row, at("job_id"));
  if (!jobID) return common::Fail(jobID.error());
  a.jobID = *jobID;
  auto assessedAt = repo::ScanTime(r, row, at("assessed_at"));
  if (!assessedAt) return common::Fail(assessedAt.error());
  // A NULL time becomes the default timestamp; only a value that can't be read is an error.
  a.assessedAt = assessedAt->value_or(domain::Timestamp{});
  a.model = text("model");
  // Either the verdict or the error is filled, never both: the renderers can tell the two kinds
  // apart by whether a verdict is there.
  if (repo::ScanOptionalText(r, row, at("outcome")) == "analyzed") {
    auto verdict = repo::ScanVerdict(r, row);
    if (!verdict) return common::Fail(verdict.error());
    a.verdict = std::move(*verdict);
  } else {
    a.error = text("error");
  }
  auto prompt = repo::ScanOptionalInt64(r, row, at("prompt_tokens"));
  // The outer result tells whether the value could be read, the inner optional whether it was
  // NULL, so NULL passes this check. The optional numbers below work the same way.
  if (!prompt) return common::Fail(prompt.error());
  auto completion = repo::ScanOptionalInt64(r, row, at("completion_tokens"));
  if (!completion) return common::Fail(completion.error());
  auto cost = repo::ScanOptionalDouble(r, row, at("cost"));
  if (!cost) return common::Fail(cost.error());
  auto reusedFrom = repo::ScanOptionalInt64(r, row, at("reused_from"));
  if (!reusedFrom) return common::Fail(reusedFrom.error());
  auto cached = repo::ScanOptionalInt64(r, row, at("cached_tokens"));
  if (!cached) return common::Fail(cached.error());
  // The first three fields are 0 or 1 and keep a NULL apart from a stored 0, which the plain
  // numbers can't. A prompt count of 0 with a NULL completion count still sets `reported` to 1,
  // and both token numbers are then 0.
  a.usage = {.reported = *prompt || *completion ? 1 : 0,
             .costed = *cost ? 1 : 0,
             .cacheReported = *cached ? 1 : 0,
             .promptTokens = prompt->value_or(0),
             .completionTokens = completion->value_or(0),
             .cost = cost->value_or(0),
             .cachedTokens = cached->value_or(0)};
  a.reusedFrom = *reusedFrom;
  a.requestSHA256 = text("request_sha256");
  entry.title = text("title");
  entry.company = text("company");
  entry.location = text("location");
  entry.jobLink = text("job_link");
  return entry;
}

}  // namespace

// The latest row is chosen before the time, score and recommendation filters apply, so a posting
// whose latest row is filtered out is absent and no older row takes its place. The model choice
// comes first: it decides which rows compete to be the latest. With a least score of 70, rows
// without an analysis are left out even when all outcomes are asked for; with 0 and all outcomes
// they come last.
common::Result<std::vector<ReportEntry>> LatestAssessments(infrastructure::DB& db,
                                                           const ReportFilter& filter) {
  std::vector<ReportEntry> entries;
  // The values are bound by position and must stay in the order $1 to $5. Empty text for $3 means
  // no time limit, whereas a limit of 0 seconds is sent as "0" and does apply. $5 is bound even
  // when $4 is false and the query ignores it.
  common::Status walk =
      db.ExecEachRow(kSelectLatest,
                     {std::to_string(filter.minScore), filter.all ? "true" : "false",
                      filter.withinSeconds ? std::to_string(*filter.withinSeconds) : "",
                      filter.model.empty() ? "false" : "true", filter.model},
                     [&entries](const PGresult* row) -> common::Status {
                       // The callback is given one row at a time, found at index 0 of its result.
                       auto entry = scanEntry(row, 0);
                       if (!entry) return common::Fail(entry.error());
                       entries.push_back(std::move(*entry));
                       return {};
                     });
  // Entries gathered before the failure are dropped with the local vector.
  if (!walk) return common::Fail(walk.error());
  return entries;
}

}  // namespace report
