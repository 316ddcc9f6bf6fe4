// The database part of the dry check.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/fitsweep/check.h"
#include "infrastructure/db.h"
#include "internal/repo/announcement.h"
#include "internal/repo/job-description.h"
#include "internal/repo/job.h"

namespace fitsweep {

CheckResult CheckDatabase(const infrastructure::Config& config) {
  // Where it connects, without the password.
  const std::string where = config.User + "@" + config.Host + ":" + config.Port + "/" +
                            config.DBName + " (sslmode " + config.SSLMode + ")";
  auto fail = [&](const std::string& why) {
    return CheckResult{false, "database", where + ": " + why};
  };

  auto db = infrastructure::NewConnection(config);
  if (!db) return fail(db.error().message());
  repo::JobRepository jobs(*db);
  repo::JobDescriptionRepository descriptions(*db);
  // Every column a run reads, by table; each probe fails on the first one
  // missing.
  const std::pair<std::string_view, std::function<common::Status()>> probes[] = {
      {"jobs", [&] { return jobs.CheckColumns(); }},
      {"job_descriptions", [&] { return descriptions.CheckColumns(); }},
  };
  for (const auto& [table, probe] : probes) {
    common::Status r = probe();
    if (r) continue;
    std::string why = "table " + std::string(table) + ": " + r.error().message();
    // A table or column that is not there: the pipeline's schema says what
    // a run needs.
    if (r.error().code() == common::ErrorCode::kNotFound) {
      why += "; the tables a run needs are in schema/pipeline.sql of fitsweep's source";
    }
    return fail(why);
  }
  auto pending = jobs.CountPending();
  if (!pending) return fail(pending.error().message());
  return {true, "database",
          where + ": " + std::to_string(*pending) +
              " pending postings; jobs and job_descriptions have every column a run reads"};
}

std::string AnnouncementBacklog(const infrastructure::Config& config) {
  auto db = infrastructure::NewConnection(config);
  if (!db) return "announcements waiting unknown: " + db.error().message();
  repo::AnnouncementRepository outbox(*db);
  if (!outbox.CheckTable()) return "no announcements table yet";
  auto waiting = outbox.CountWaiting();
  if (!waiting) return "announcements waiting unknown: " + waiting.error().message();
  return std::to_string(*waiting) + " announcements waiting";
}

}  // namespace fitsweep
