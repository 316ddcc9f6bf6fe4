#ifndef FITSWEEP_INTERNAL_REPO_POSTING_LEDGER_H_
#define FITSWEEP_INTERNAL_REPO_POSTING_LEDGER_H_

// A posting's life in the database, as one pass sees it: claimed for the
// run, then what its assessment came to recorded.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "infrastructure/db.h"
#include "internal/repo/announcement.h"
#include "internal/repo/assessment.h"
#include "internal/repo/job-description.h"
#include "internal/repo/job.h"

namespace repo {

// What a try to claim a posting found.
enum class ClaimOutcome {
  kClaimed,          // this run holds the posting for the lease's life
  kHeldElsewhere,    // another run (or another holder of the same key) holds it
  kNoLongerPending,  // its status is no longer pending; nothing is held
};

// A claim on one posting, as PostingLedger::Claim took it. The claim lasts
// as long as the lease: destroying a kClaimed lease gives it up.
class Lease {
 public:
  virtual ~Lease() = default;

  // What the claim found.
  virtual ClaimOutcome Outcome() const = 0;

  // The posting's description, as JobDescriptionStore::GetJobDescriptionByJobID
  // gives it, when the claim read it in its own round trip
  // (LedgerOptions::readDescriptions); none otherwise, and none after the
  // first call.
  virtual std::optional<common::Result<StoredDescription>> TakeDescription() {
    return std::nullopt;
  }
};

// What PostingLedger::Record wrote.
struct Recorded {
  // True when the posting's claim had been lost (its database session
  // ended) and another run had written the posting's status by then: this
  // run wrote, stored and queued nothing, and must not announce it.
  bool lostToAnotherRun = false;
  // The posting's announcement, queued with its status (see
  // LedgerOptions::announcement).
  std::optional<Announcement> announcement;
};

// Claims postings for this run and records what their assessments came to.
// The seam through which the job analyzer reaches the database for one
// posting; tests replace it. Safe to call from several threads at once.
class PostingLedger {
 public:
  virtual ~PostingLedger() = default;

  // Claims the posting `jobID` for this run without waiting: when another
  // run holds it, or this run holds it already (two pending rows may share
  // an id, or two ids a claim key), the lease says so at once. The claim and the check that the
  // posting is still pending run on one database session, in one round trip;
  // a claimed posting that is no longer pending is given up again and
  // reported as such. Errors: the database's own, unwrapped (also "the
  // database session has ended" when the session was lost before the claim
  // was handed out); nothing is held then.
  virtual common::Result<std::unique_ptr<Lease>> Claim(std::int64_t jobID) = 0;

  // Writes what the run keeps of `assessment`: its posting's status
  // (Assessment::Status) alone, or, when the ledger stores assessments, the
  // assessment's row and the status in one transaction. When the ledger
  // queues announcements and the posting was assessed, the posting's
  // announcement joins that transaction and is returned. Then gives up
  // `lease` (the posting's claim, or null), whether the write succeeded or
  // not: once the write is committed, so that whoever claims the posting next
  // finds it no longer pending.
  //
  // A claim that was lost before the write (its session ended, so another
  // run may have claimed and recorded the posting meanwhile) writes only
  // while the posting is still pending, all or nothing; when it no longer
  // is, nothing is written and Recorded::lostToAnotherRun says so. Errors:
  // the database's own, unwrapped; nothing is written then.
  virtual common::Result<Recorded> Record(const Assessment& assessment,
                                          std::unique_ptr<Lease> lease) = 0;

  // A recorded verdict that may stand in for a request whose body has the
  // digest `requestSHA256` (see AssessmentRepository::FindReusable), made at
  // most `withinSeconds` ago; none when the ledger stores no assessments.
  // Errors: the database's own, unwrapped.
  virtual common::Result<std::optional<ReusableVerdict>> FindReusable(
      std::string_view requestSHA256, std::int64_t withinSeconds) = 0;
};

// How the ledger over the database works.
struct LedgerOptions {
  // Store each assessment in job_assessments with its status
  // (FITSWEEP_STORE_VERDICTS); the caller has prepared the table.
  bool storeVerdicts = false;
  // Read each claimed posting's description in the claim's round trip; the
  // lease carries it (Lease::TakeDescription). A description that can't be
  // read doesn't fail the claim.
  bool readDescriptions = false;
  // Runs after a claim's lock was taken, before the claim is handed out;
  // tests break the connection there.
  std::function<void()> afterLock{};
  // When set, each assessed posting's announcement, with the body this
  // gives for its id, is queued in job_announcements with its status
  // (FITSWEEP_RELIABLE_ANNOUNCE); the caller has prepared the table.
  std::function<std::string(std::int64_t jobID)> announcement{};
};

// The claim keys that one process holds (see LedgerRepository).
class HeldKeys;

// The PostingLedger over the shared database handle, which it doesn't own.
//
// Claims are PostgreSQL session-level advisory locks in the two-key form:
// the first key is fitsweep's own namespace, the second the posting's id
// reduced to 32 bits. The two-key form never meets the one-key (bigint)
// form, so a lock of another application can only share a key with us when
// it uses the same namespace number; and two ids that differ by a multiple
// of 2^32 share one key. Either collision only makes a posting look held, so
// it is postponed to a later run; it can never let two runs take one posting.
// A session's advisory locks are re-entrant, so the ledger also keeps the
// keys this process holds: a second claim of a held key is refused here,
// before it could be granted again on the same session.
class LedgerRepository final : public PostingLedger {
 public:
  LedgerRepository(std::shared_ptr<infrastructure::DB> db, LedgerOptions options = {});

  common::Result<std::unique_ptr<Lease>> Claim(std::int64_t jobID) override;
  // The status alone is written on the claim's session with the claim's
  // release after it, in one round trip.
  common::Result<Recorded> Record(const Assessment& assessment,
                                  std::unique_ptr<Lease> lease) override;
  common::Result<std::optional<ReusableVerdict>> FindReusable(std::string_view requestSHA256,
                                                              std::int64_t withinSeconds) override;

 private:
  // Claim's work once this process marked `key` held.
  common::Result<std::unique_ptr<Lease>> claimHeld(std::int64_t jobID, std::int32_t key);

  // Writes `assessment` as Record does, on the handle's connections; with
  // `onlyIfPending` only where the posting is still pending.
  common::Result<Recorded> write(const Assessment& assessment, bool onlyIfPending);

  // Whether the write of `assessment` takes a transaction: the status goes
  // with a stored row or a queued announcement.
  bool inTransaction(const Assessment& assessment) const;

  // The statements of the write inside `tx`; `onlyIfPending` as write's.
  common::Status writeIn(infrastructure::Tx& tx, const Assessment& assessment,
                         bool onlyIfPending, Recorded* recorded);

  std::shared_ptr<infrastructure::DB> db_;
  LedgerOptions options_;
  AssessmentRepository assessments_;
  std::shared_ptr<HeldKeys> held_;  // the claim keys this process holds
};

}  // namespace repo

#endif  // FITSWEEP_INTERNAL_REPO_POSTING_LEDGER_H_
