/*
 * Turns assessed postings into messages on the CV analysis exchange, in one of two ways chosen by
 * which factory at the end is called. The direct way builds the message from the job ID and
 * publishes it once; the outbox way sends the body stored with the queued entry, under that
 * entry's message ID, and marks it after the broker confirms. Both own their broker and keep
 * running tallies that CountEnd copies into the pass's stats, so it belongs after the last
 * Announce.
 */
#include "cron/announcer.h"

#include <string>

#include "common/log.h"
#include "infrastructure/rabbitmq/message.h"

namespace cron {
namespace {

class DirectAnnouncer final : public Announcer {
 public:
  explicit DirectAnnouncer(std::unique_ptr<rabbitmq::Publisher> broker)
      : broker_(std::move(broker)) {}

  void Resume() override {}

  // The write's result is unnamed because it has no bearing here: a failed write is announced like
  // a good one, as AnnouncesUnwritten reports.
  void Announce(std::int64_t jobID, const common::Result<repo::Recorded>&) override {
    if (auto sent = publishCvAnalysisMessage({.JobID = jobID}); !sent) {
      common::Log("Warning: Failed to publish CV analysis message: " + sent.error().message());
      ++failures_;
    }
  }

  bool AnnouncesUnwritten() const override { return true; }

  void CountEnd(PassStats& stats) override {
    stats.publishFailures = failures_;
    stats.brokerBlocked = broker_->BlockedCount();
  }

 private:
  // Encodes and publishes the announcement of one assessed posting.
  common::Status publishCvAnalysisMessage(const rabbitmq::CvAnalyzeMessage& message) {
    return broker_->Publish(rabbitmq::kCvAnalysisRoutingKey, rabbitmq::kCvAnalysisExchange,
                            rabbitmq::Marshal(message));
  }

  std::unique_ptr<rabbitmq::Publisher> broker_;
  // Atomic because several workers may announce at once and no lock is held here.
  std::atomic<long> failures_{0};
};

class OutboxAnnouncer final : public Announcer {
 public:
  OutboxAnnouncer(std::unique_ptr<rabbitmq::Publisher> broker,
                  std::unique_ptr<repo::AnnouncementStore> outbox)
      : broker_(std::move(broker)), outbox_(std::move(outbox)) {}

  void Resume() override {
    // Without confirms no entry could be marked as sent, so the outbox isn't even read.
    if (!broker_->Confirms()) return;
    auto waiting = outbox_->Waiting();
    if (!waiting) {
      common::Log("Warning: Failed to read the announcements left by earlier runs: " +
                  waiting.error().message());
      return;
    }
    if (waiting->empty()) return;
    common::Log("Announcing " + std::to_string(waiting->size()) +
                " postings left unannounced by earlier runs");
    // What stops one (the broker blocks, returns or is gone) would stop the
    // next as well: the rest wait for a later run.
    for (const repo::Announcement& a : *waiting) {
      // With five waiting and the third failing, two are announced, one failure is counted and the
      // last two aren't tried.
      if (!send(a)) break;
    }
  }

  // Queued with the status: announced only once that committed.
  void Announce(std::int64_t, const common::Result<repo::Recorded>& recorded) override {
    // The order matters: the first two checks guard the dereferences after them. The result of
    // send can be dropped, as it has already logged and counted a failure.
    if (recorded && recorded->announcement && broker_->Confirms()) send(*recorded->announcement);
  }

  bool AnnouncesUnwritten() const override { return false; }

  void CountEnd(PassStats& stats) override {
    stats.publishFailures = failures_;
    stats.announced = announced_;
    stats.brokerBlocked = broker_->BlockedCount();
    // Set before the outbox is counted, so it holds even if that count fails; announcementsWaiting
    // then keeps the value it came with.
    stats.announcing = true;
    auto waiting = outbox_->CountWaiting();
    if (!waiting) {
      common::Log("Warning: Failed to count the announcements waiting: " +
                  waiting.error().message());
      return;
    }
    stats.announcementsWaiting = *waiting;
  }

 private:
  // Publishes one queued announcement with confirms and marks it once
  // confirmed; otherwise logs one warning naming the job. True when
  // confirmed.
  bool send(const repo::Announcement& a) {
    const std::string id = std::to_string(a.jobID);
    auto sent = broker_->PublishConfirmed(rabbitmq::kCvAnalysisRoutingKey,
                                          rabbitmq::kCvAnalysisExchange, a.body, a.messageId);
    if (!sent) {
      common::Log("Warning: Failed to announce job " + id +
                  ", it stays queued: " + sent.error().message());
      ++failures_;
      return false;
    }
    ++announced_;
    // Unmarked, it is announced again by the next run, with the same id.
    if (auto m = outbox_->MarkAnnounced(a.id); !m) {
      common::Log("Warning: Failed to mark the announcement of job " + id +
                  " as sent: " + m.error().message());
    }
    // A failed mark still gives true and adds no failure, since the broker has the message: Resume
    // goes on to the next entry.
    return true;
  }

  std::unique_ptr<rabbitmq::Publisher> broker_;
  std::unique_ptr<repo::AnnouncementStore> outbox_;
  std::atomic<long> failures_{0};
  std::atomic<long> announced_{0};
};

}  // namespace

std::unique_ptr<Announcer> NewDirectAnnouncer(std::unique_ptr<rabbitmq::Publisher> broker) {
  return std::make_unique<DirectAnnouncer>(std::move(broker));
}

std::unique_ptr<Announcer> NewOutboxAnnouncer(std::unique_ptr<rabbitmq::Publisher> broker,
                                              std::unique_ptr<repo::AnnouncementStore> outbox) {
  return std::make_unique<OutboxAnnouncer>(std::move(broker), std::move(outbox));
}

}  // namespace cron
