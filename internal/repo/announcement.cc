/*
 * Writes, reads and marks the rows of an outbox table in PostgreSQL. Queueing goes through the
 * caller's open transaction, so a row is kept or dropped with whatever else that transaction
 * writes; reading, counting and marking use the repository's own database handle. A row waits
 * while its announced_at is NULL, and setting that column takes it out of the list, the count and
 * the partial index together. The insert and the list name the same four columns in the same
 * order, because one scanner reads both by position.
 */
#include "internal/repo/announcement.h"

#include "infrastructure/pg.h"
#include "internal/repo/scan.h"
#include "internal/repo/table.h"

namespace repo {

// Kept in step with schema/pipeline.sql, which a test compares.
const std::string_view kCreateAnnouncementsTable =
    "CREATE TABLE IF NOT EXISTS job_announcements (\n"
    "  id           bigserial PRIMARY KEY,\n"
    "  job_id       bigint NOT NULL,\n"
    "  message_id   text NOT NULL UNIQUE DEFAULT gen_random_uuid()::text,\n"
    "  body         text NOT NULL,\n"
    "  created_at   timestamptz NOT NULL DEFAULT now(),\n"
    "  announced_at timestamptz\n"
    ")";
const std::string_view kCreateAnnouncementsIndex =
    "CREATE INDEX IF NOT EXISTS job_announcements_waiting\n"
    "  ON job_announcements (created_at, id) WHERE announced_at IS NULL";

namespace {

// created_at is listed although no query here selects it: Waiting sorts by it.
constexpr std::string_view kColumns[] = {"id",   "job_id",     "message_id",
                                         "body", "created_at", "announced_at"};
const std::string_view kCreation[] = {kCreateAnnouncementsTable, kCreateAnnouncementsIndex};
const OwnTable kTable{kAnnouncementsTable, kCreation, kColumns};

constexpr std::string_view kQueue =
    "INSERT INTO job_announcements (job_id, body) VALUES ($1::bigint, $2::text)"
    " RETURNING id, job_id, message_id, body";
// now() is fixed for a whole transaction, so announcements queued in one share their created_at
// and the id settles their order.
constexpr std::string_view kWaiting =
    "SELECT id, job_id, message_id, body FROM job_announcements"
    " WHERE announced_at IS NULL ORDER BY created_at, id";
constexpr std::string_view kMarkAnnounced =
    "UPDATE job_announcements SET announced_at = now() WHERE id = $1::bigint";
constexpr std::string_view kCountWaiting =
    "SELECT count(*) FROM job_announcements WHERE announced_at IS NULL";

common::Result<Announcement> scanAnnouncement(const PGresult* r, int row) {
  auto id = ScanInt64(r, row, 0);
  if (!id) return common::Fail(id.error());
  auto jobID = ScanInt64(r, row, 1);
  if (!jobID) return common::Fail(jobID.error());
  return Announcement{.id = *id,
                      .jobID = *jobID,
                      .messageId = PQgetvalue(r, row, 2),
                      .body = std::string(PQgetvalue(r, row, 3), PQgetlength(r, row, 3))};
}

}  // namespace

common::Result<Announcement> QueueAnnouncementIn(infrastructure::Tx& tx, std::int64_t jobID,
                                                 std::string_view body) {
  auto r = tx.Exec(kQueue, {std::to_string(jobID), std::string(body)});
  if (!r) return common::Fail(r.error());
  // An INSERT of a single VALUES row returns one row on success, so row 0 is there.
  return scanAnnouncement(r->get(), 0);
}

common::Status AnnouncementRepository::EnsureTable() { return EnsureOwnTable(*db_, kTable); }

common::Status AnnouncementRepository::CheckTable() { return CheckOwnTable(*db_, kTable); }

common::Result<std::vector<Announcement>> AnnouncementRepository::Waiting() {
  auto r = db_->Exec(kWaiting, {});
  if (!r) return common::Fail(r.error());
  std::vector<Announcement> rows;
  for (int i = 0; i < PQntuples(r->get()); ++i) {
    auto row = scanAnnouncement(r->get(), i);
    // One unreadable row fails the whole call, and the rows read before it are dropped.
    if (!row) return common::Fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// An id that matches no row changes nothing and still succeeds, since the number of updated rows
// isn't looked at. Marking a row again overwrites its time.
common::Status AnnouncementRepository::MarkAnnounced(std::int64_t id) {
  auto r = db_->Exec(kMarkAnnounced, {std::to_string(id)});
  if (!r) return common::Fail(r.error());
  return {};
}

common::Result<long> AnnouncementRepository::CountWaiting() {
  auto r = db_->Exec(kCountWaiting, {});
  if (!r) return common::Fail(r.error());
  // count(*) gives one row even for an empty table.
  auto n = ScanInt64(r->get(), 0, 0);
  if (!n) return common::Fail(n.error());
  return static_cast<long>(*n);
}

}  // namespace repo
