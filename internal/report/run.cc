/*
 * Produces the two reports of this namespace, the list of assessed postings and the evaluation of
 * models, and returns an exit status: 0, or 1 after a message to `err`. Both take the same path:
 * open the database and check its table, read, redact, render the whole document in memory, then
 * write it. Because writing comes last, a failed read leaves `out` empty. Redaction has to come
 * before anything is compared or rendered, since the renderers show the texts they are given.
 */
#include "internal/report/run.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/redact.h"
#include "infrastructure/db.h"
#include "internal/repo/assessment.h"
#include "internal/report/evaluation_render.h"
#include "internal/report/query.h"
#include "internal/report/render.h"

namespace report {
namespace {

// The columns of the terminal that `stream` writes to, or 0 when it is not
// a terminal.
std::size_t terminalWidth(std::FILE* stream) {
  const int fd = fileno(stream);
  if (!isatty(fd)) return 0;
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  // A terminal may give no size, or report 0 columns although the call succeeds; 0 must not be
  // passed on, because the renderer takes it to mean no limit.
  return 80;
}

// Rows that hold a secret (stored before secrets were kept out of them)
// show none either.
void redactSecrets(ReportEntry& e) {
  // Changes the entry in place, field by field. A text field added to the entry, the assessment or
  // the verdict has to be added to these lists, or it is shown as stored.
  for (std::string* text :
       {&e.title, &e.company, &e.location, &e.jobLink, &e.assessment.model, &e.assessment.error}) {
    *text = common::Redact(*text);
  }
  // A failed assessment has no verdict to go through; its error text is already done above.
  if (!e.assessment.verdict) return;
  domain::JobAnalysisResult& v = *e.assessment.verdict;
  for (std::string* text : {&v.Recommendation, &v.ExperienceMatch, &v.Summary}) {
    *text = common::Redact(*text);
  }
  for (auto* list : {&v.MatchingSkills, &v.MissingSkills, &v.ImprovementSuggestions}) {
    for (std::string& item : *list) item = common::Redact(item);
  }
}

// Returns 1 so that a caller can report and leave in one statement.
int fail(std::FILE* err, const std::string& what) {
  const std::string line = "fitsweep: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), err);
  return 1;
}

// The database that `config` names, once its table of assessments is
// checked; none after writing why not to `err`.
std::optional<std::shared_ptr<infrastructure::DB>> openAssessments(
    const infrastructure::Config& config, std::FILE* err) {
  auto db = infrastructure::NewConnection(config);
  if (!db) {
    fail(err, db.error().message());
    return std::nullopt;
  }
  repo::AssessmentRepository assessments(*db);
  // Checked before any read, so that a missing table gives the hint about the setting that fills
  // it rather than the error of a failed query.
  if (auto s = assessments.CheckTable(); !s) {
    std::string what = s.error().message();
    if (s.error().code() == common::ErrorCode::kNotFound) {
      what += " (runs store their assessments there when FITSWEEP_STORE_VERDICTS is on)";
    }
    fail(err, what);
    return std::nullopt;
  }
  return *db;
}

int write(std::FILE* out, std::FILE* err, const std::string& document) {
  std::fwrite(document.data(), 1, document.size(), out);
  // stdio may still hold part of the document in its buffer; flushing here lets a failure to write
  // that part become status 1.
  return std::fflush(out) == 0 ? 0 : fail(err, "writing the report failed");
}

domain::Timestamp now() {
  // chrono converts to a coarser time only by an explicit cast; what is finer than a microsecond
  // is cut off.
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
}

// Whether `filter` leaves no assessed posting out.
bool showsEverything(const ReportFilter& filter) {
  // The model is not asked about, since the count of assessed postings is taken within that same
  // model. A least score above 0 leaves out errors, which have no score, even with `all` set.
  return filter.all && filter.minScore <= 0 && !filter.withinSeconds;
}

}  // namespace

int Run(const infrastructure::Config& config, const Options& options, std::FILE* out,
        std::FILE* err) {
  auto db = openAssessments(config, err);
  if (!db) return 1;
  auto entries = LatestAssessments(**db, options.filter);
  if (!entries) return fail(err, "reading the assessments: " + entries.error().message());
  for (ReportEntry& e : *entries) redactSecrets(e);

  std::string document;
  switch (options.format) {
    case Format::kText:
      document = RenderText(*entries, terminalWidth(out));
      break;
    case Format::kCSV:
      document = RenderCSV(*entries);
      break;
    case Format::kJSON:
      document = RenderJSON(*entries);
      break;
    case Format::kHTML: {
      // The page says how many postings the filter left out.
      Selection selection{.assessed = entries->size(), .filter = options.filter};
      // With nothing left out, the entries are themselves the full count and a second query is
      // spared.
      if (!showsEverything(options.filter)) {
        // Keeps the model but drops the other limits, so both numbers in "3 of 5" are about the
        // same model's rows.
        auto every = LatestAssessments(**db, {.all = true, .model = options.filter.model});
        if (!every) return fail(err, "reading the assessments: " + every.error().message());
        selection.assessed = every->size();
      }
      document = RenderHTML(*entries, selection, now());
      break;
    }
  }
  return write(out, err, document);
}

int RunEvaluation(const infrastructure::Config& config, const EvaluateOptions& options,
                  const Labels& labels, std::FILE* out, std::FILE* err) {
  auto db = openAssessments(config, err);
  if (!db) return 1;
  auto verdicts = repo::AssessmentRepository(*db).LatestVerdictsByModel(options.filter);
  if (!verdicts) return fail(err, "reading the assessments: " + verdicts.error().message());
  // Done before comparing, so that the findings built from these verdicts carry the redacted
  // texts.
  for (repo::ModelVerdict& v : *verdicts) {
    for (std::string* text : {&v.model, &v.recommendation, &v.summary, &v.title, &v.company}) {
      *text = common::Redact(*text);
    }
  }
  Findings findings;
  std::vector<std::int64_t> unassessed;
  // One half of the findings is filled: pairs for agreement, models otherwise. Agreement uses no
  // labels, so `unassessed` stays empty there.
  if (options.agreement) {
    findings.pairs = CompareModels(*verdicts);
  } else {
    Evaluation evaluation = Evaluate(*verdicts, labels);
    findings.models = std::move(evaluation.models);
    unassessed = std::move(evaluation.unassessed);
  }
  // The note goes to `err`, which keeps `out` a pure document that a CSV or JSON reader can take.
  // The HTML page is also given the list itself.
  if (const std::string note = DescribeUnassessed(unassessed); !note.empty()) {
    const std::string line = note + "\n";
    std::fwrite(line.data(), 1, line.size(), err);
  }
  switch (options.format) {
    case Format::kText:
      return write(out, err, RenderFindingsText(findings, terminalWidth(out)));
    case Format::kCSV:
      return write(out, err, RenderFindingsCSV(findings));
    case Format::kJSON:
      return write(out, err, RenderFindingsJSON(findings));
    case Format::kHTML:
      return write(out, err, RenderFindingsHTML(findings, unassessed, now()));
  }
  return 0;
}

}  // namespace report
