// The database part of the dry check.
#include <string_view>

#include "cmd/fitsweep/check.h"
#include "infrastructure/db.h"
#include "internal/repo/announcement.h"

namespace fitsweep {
namespace {

// Every column a run reads or writes, by table; a query selecting them
// fails on the first one missing.
constexpr struct {
  std::string_view table;
  std::string_view probe;
} kColumnProbes[] = {
    {"jobs",
     "SELECT id, title, company, company_link, location, job_link, job_timestamp, status "
     "FROM jobs WHERE false"},
    {"job_descriptions",
     "SELECT job_id, description, job_criteria FROM job_descriptions WHERE false"},
};

}  // namespace

CheckResult CheckDatabase(const infrastructure::Config& config) {
  // Where it connects, without the password.
  const std::string where = config.User + "@" + config.Host + ":" + config.Port + "/" +
                            config.DBName + " (sslmode " + config.SSLMode + ")";
  auto fail = [&](const std::string& why) {
    return CheckResult{false, "database", where + ": " + why};
  };

  auto db = infrastructure::NewConnection(config);
  if (!db) return fail(db.error().message());
  for (const auto& [table, probe] : kColumnProbes) {
    auto r = (*db)->Exec(probe, {});
    if (r) continue;
    std::string why = "table " + std::string(table) + ": " + r.error().message();
    // A table or column that is not there: the pipeline's schema says what
    // a run needs.
    if (r.error().code() == common::ErrorCode::kNotFound) {
      why += "; the tables a run needs are in schema/pipeline.sql of fitsweep's source";
    }
    return fail(why);
  }
  auto pending = (*db)->Exec("SELECT count(*) FROM jobs WHERE status = 0", {});
  if (!pending) return fail(pending.error().message());
  return {true, "database",
          where + ": " + PQgetvalue(pending->get(), 0, 0) +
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
