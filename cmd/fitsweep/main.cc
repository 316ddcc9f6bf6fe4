// fitsweep: one pass over the pending job postings. Each is assessed against
// the CV in cv.txt by a language model, announced on the broker and marked
// analyzed or error in the database. `fitsweep --report` prints the stored
// assessments instead.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "cron/analyze-jobs.h"
#include "infrastructure/config.h"
#include "infrastructure/db.h"
#include "infrastructure/envfile.h"
#include "internal/repo/assessment.h"
#include "internal/report/flags.h"
#include "internal/report/run.h"

namespace {

void LoadEnvFiles() {
  if (!infrastructure::LoadEnvFile("../../.local.env")) {
    common::Log("No .local.env file found, trying .env");
    if (!infrastructure::LoadEnvFile("../../.env")) {
      common::Log("No .env file found, using system environment variables");
    }
  }
}

// `fitsweep --report [flags]`: exits 0 with the report on standard output,
// 1 when it can't be made, 2 on a bad flag.
int RunReport(const std::vector<std::string_view>& args) {
  auto options = report::ParseFlags(args);
  if (!options) {
    const std::string line = "fitsweep: " + options.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 2;
  }
  LoadEnvFiles();
  return report::Run(infrastructure::LoadConfigFromEnv(), *options, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--report") {
    return RunReport(std::vector<std::string_view>(argv + 2, argv + argc));
  }
  LoadEnvFiles();

  // Every setting is read here, once; a value that fitsweep can't use stops
  // the run before anything connects.
  auto settings = infrastructure::LoadSettingsFromEnv();
  if (!settings) common::Fatal(settings.error().message());

  auto db = infrastructure::NewConnection(settings->db);
  if (!db) common::Fatal("Error connecting to db");
  if (!(*db)->Ping()) common::Fatal("Error pinging db");
  common::Log("Successfully connected to db");

  // The table of assessments is ready before any posting is touched.
  if (settings->storeVerdicts) {
    if (auto s = repo::AssessmentRepository(*db).EnsureTable(); !s) {
      common::Fatal("Error preparing the assessments table: " + s.error().message());
    }
  }

  auto analyzer = cron::NewJobAnalyzer(*db, *settings);
  if (auto s = analyzer->AnalyzeJobs(); !s) {
    common::Fatal("Error analyzing jobs: " + s.error().message());
  }

  common::Log("Job analysis completed successfully");
  // Leave without destroying the analyzer or the database handle: both end
  // with the process, and the broker sees the connection drop without a
  // close, as on every other way out.
  std::exit(0);
}
