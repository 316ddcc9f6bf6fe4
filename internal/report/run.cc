#include "internal/report/run.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "infrastructure/db.h"
#include "internal/repo/assessment.h"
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

int fail(std::FILE* err, const std::string& what) {
  const std::string line = "fitsweep: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), err);
  return 1;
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
  auto entries = assessments.LatestAssessments(options.filter);
  if (!entries) return fail(err, "reading the assessments: " + entries.error().message());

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
    case Format::kHTML:
      document = RenderHTML(*entries, std::chrono::time_point_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now()));
      break;
  }
  std::fwrite(document.data(), 1, document.size(), out);
  return std::fflush(out) == 0 ? 0 : fail(err, "writing the report failed");
}

}  // namespace report
