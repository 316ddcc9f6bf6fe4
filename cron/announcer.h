#ifndef FITSWEEP_CRON_ANNOUNCER_H_
#define FITSWEEP_CRON_ANNOUNCER_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "cron/pass_stats.h"
#include "infrastructure/rabbitmq/rabbitmq.h"
#include "internal/repo/announcement.h"
#include "internal/repo/posting_ledger.h"

namespace cron {

// How an assessed posting is announced to the pipeline: one way is chosen
// where a run is wired. Safe to call from several workers at once.
class Announcer {
 public:
  virtual ~Announcer() = default;

  // Before the pass: sends what earlier runs left unannounced, when this way
  // keeps any.
  virtual void Resume() = 0;

  // Announces the assessed posting `jobID` once its status write came to
  // `recorded` (written, or failed); logs its own warnings.
  virtual void Announce(std::int64_t jobID, const common::Result<repo::Recorded>& recorded) = 0;

  // Whether a posting whose status write failed was announced all the same,
  // so that its "Successfully analyzed" line still stands.
  virtual bool AnnouncesUnwritten() const = 0;

  // At the end of the pass: adds this way's figures to `stats`.
  virtual void CountEnd(PassStats& stats) = 0;
};

// Publishes each assessed posting's message through `broker` right after
// its status write, whether the write succeeded or not; a failure logs
// "Warning: Failed to publish CV analysis message: <error>". Nothing is kept
// for a later run.
std::unique_ptr<Announcer> NewDirectAnnouncer(std::unique_ptr<rabbitmq::Publisher> broker);

// Publishes, with confirms, the announcement that the ledger queued in
// `outbox` with the posting's status, and marks it once confirmed; one that
// isn't stays queued for a later run ("Warning: Failed to announce job <id>,
// it stays queued: <error>"). Resume first sends those that earlier runs
// left, oldest first, until one fails. A broker without confirms (none could
// be reached) sends nothing: everything stays queued.
std::unique_ptr<Announcer> NewOutboxAnnouncer(std::unique_ptr<rabbitmq::Publisher> broker,
                                              std::unique_ptr<repo::AnnouncementStore> outbox);

}  // namespace cron

#endif  // FITSWEEP_CRON_ANNOUNCER_H_
