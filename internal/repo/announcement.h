#ifndef FITSWEEP_INTERNAL_REPO_ANNOUNCEMENT_H_
#define FITSWEEP_INTERNAL_REPO_ANNOUNCEMENT_H_

// The table job_announcements, fitsweep's own outbox: one row per assessed
// posting whose announcement is owed to the broker, queued in the
// transaction that writes the posting's status and marked once the broker
// confirmed the message.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "infrastructure/db.h"

namespace repo {

// The table's name and its statements of creation: the table, then the
// index of the rows still waiting. schema/pipeline.sql holds the same
// statements.
inline constexpr std::string_view kAnnouncementsTable = "job_announcements";
extern const std::string_view kCreateAnnouncementsTable;
extern const std::string_view kCreateAnnouncementsIndex;

// One queued announcement.
struct Announcement {
  std::int64_t id = 0;  // the row's, in the order of queueing
  std::int64_t jobID = 0;
  std::string messageId;  // unique, the same on every send
  std::string body;       // the message body

  bool operator==(const Announcement&) const = default;
};

// Queues the announcement of the posting `jobID` with `body` inside the
// open transaction `tx`; the database gives it a fresh message id. Errors:
// the database's own, unwrapped.
common::Result<Announcement> QueueAnnouncementIn(infrastructure::Tx& tx, std::int64_t jobID,
                                                 std::string_view body);

// Reads and marks the queue. The seam through which the job analyzer
// reaches it; tests replace it.
class AnnouncementStore {
 public:
  virtual ~AnnouncementStore() = default;

  // Every announcement not yet confirmed, oldest first.
  virtual common::Result<std::vector<Announcement>> Waiting() = 0;

  // Records that the broker confirmed the announcement `id` (now, UTC).
  virtual common::Status MarkAnnounced(std::int64_t id) = 0;

  // How many announcements are not yet confirmed.
  virtual common::Result<long> CountWaiting() = 0;
};

// The AnnouncementStore over the shared database handle, which it doesn't
// own; also prepares the table.
class AnnouncementRepository final : public AnnouncementStore {
 public:
  explicit AnnouncementRepository(std::shared_ptr<infrastructure::DB> db) : db_(std::move(db)) {}

  // Creates the table and its index when the table is missing, then checks
  // it as CheckTable does; concurrent starts take turns.
  common::Status EnsureTable();

  // Checks that the table exists with every column this program uses.
  // Errors: "table job_announcements does not exist", "table
  // job_announcements has no column <name>" (or "no columns <a>, <b>"), the
  // database's own.
  common::Status CheckTable();

  common::Result<std::vector<Announcement>> Waiting() override;
  common::Status MarkAnnounced(std::int64_t id) override;
  common::Result<long> CountWaiting() override;

 private:
  std::shared_ptr<infrastructure::DB> db_;
};

}  // namespace repo

#endif  // FITSWEEP_INTERNAL_REPO_ANNOUNCEMENT_H_
