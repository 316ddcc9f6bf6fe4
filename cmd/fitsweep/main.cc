// fitsweep: one pass over the pending job postings. Each is assessed against
// the CV in cv.txt by a language model, announced on the broker and marked
// analyzed or error in the database.
#include <cstdlib>

#include "common/log.h"
#include "cron/analyze-jobs.h"
#include "infrastructure/config.h"
#include "infrastructure/db.h"
#include "infrastructure/envfile.h"
#include "internal/repo/assessment.h"

int main() {
  if (!infrastructure::LoadEnvFile("../../.local.env")) {
    common::Log("No .local.env file found, trying .env");
    if (!infrastructure::LoadEnvFile("../../.env")) {
      common::Log("No .env file found, using system environment variables");
    }
  }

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
