#include "internal/report/run.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/redact.h"
#include "infrastructure/db.h"
#include "internal/repo/assessment.h"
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
  return 80;
}

// Rows that hold a secret (stored before secrets were kept out of them)
// show none either.
void redactSecrets(ReportEntry& e) {
  for (std::string* text :
       {&e.title, &e.company, &e.location, &e.jobLink, &e.assessment.model, &e.assessment.error}) {
    *text = common::Redact(*text);
  }
  if (!e.assessment.verdict) return;
  domain::JobAnalysisResult& v = *e.assessment.verdict;
  for (std::string* text : {&v.Recommendation, &v.ExperienceMatch, &v.Summary}) {
    *text = common::Redact(*text);
  }
  for (auto* list : {&v.MatchingSkills, &v.MissingSkills, &v.ImprovementSuggestions}) {
    for (std::string& item : *list) item = common::Redact(item);
  }
}

int fail(std::FILE* err, const std::string& what) {
  const std::string line = "fitsweep: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), err);
  return 1;
}

// Whether `filter` leaves no assessed posting out.
bool showsEverything(const ReportFilter& filter) {
  return filter.all && filter.minScore <= 0 && !filter.withinSeconds;
}

}  // namespace

int Run(const infrastructure::Config& config, const Options& options, std::FILE* out,
        std::FILE* err) {
  auto db = infrastructure::NewConnection(config);
  if (!db) return fail(err, db.error().message());
  repo::AssessmentRepository assessments(*db);
  if (auto s = assessments.CheckTable(); !s) {
    std::string what = s.error().message();
    if (s.error().code() == common::ErrorCode::kNotFound) {
      what += " (runs store their assessments there when FITSWEEP_STORE_VERDICTS is on)";
    }
    return fail(err, what);
  }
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
      if (!showsEverything(options.filter)) {
        auto every = LatestAssessments(**db, {.all = true});
        if (!every) return fail(err, "reading the assessments: " + every.error().message());
        selection.assessed = every->size();
      }
      document = RenderHTML(*entries, selection,
                            std::chrono::time_point_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now()));
      break;
    }
  }
  std::fwrite(document.data(), 1, document.size(), out);
  return std::fflush(out) == 0 ? 0 : fail(err, "writing the report failed");
}

}  // namespace report
