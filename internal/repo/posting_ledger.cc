#include "internal/repo/posting_ledger.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "infrastructure/pg.h"

namespace repo {
namespace {

constexpr std::string_view kClaimNamespace = "1718843248";  // 0x66737770, "fswp"
constexpr std::string_view kTryClaim = "SELECT pg_try_advisory_lock($1::integer, $2::integer)";
constexpr std::string_view kReleaseClaim = "SELECT pg_advisory_unlock($1::integer, $2::integer)";
// A statement of its own after the lock (sent with it, in one pipeline), so
// that it sees every status written before the previous holder released the
// claim. The server compares
// the status, as in the read of the pending postings, so that a status
// column of another numeric type, or rows that share an id, read the same.
constexpr std::string_view kStillPending =
    "SELECT EXISTS (SELECT FROM jobs WHERE id = $1 AND status = $2)";

// The second key of the claim on `jobID`: the id's low 32 bits as a signed
// int.
std::int32_t claimKey(std::int64_t jobID) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(jobID));
}

// The two keys of a claim as the lock statements take them.
std::vector<std::string> claimParams(std::int32_t key) {
  return {std::string(kClaimNamespace), std::to_string(key)};
}

// Whether a one-value result holds true.
bool isTrue(const infrastructure::PgResult& result) {
  return PQntuples(result.get()) == 1 && std::string_view(PQgetvalue(result.get(), 0, 0)) == "t";
}

// The statement that writes `assessment`'s status; with `onlyIfPending`,
// only where the posting is still pending.
infrastructure::Statement statusUpdate(const Assessment& assessment, bool onlyIfPending) {
  return onlyIfPending ? PendingJobStatusUpdate(assessment.jobID, assessment.Status())
                       : JobStatusUpdate(assessment.jobID, assessment.Status());
}

// Whether a write changed at least one row.
bool changedRows(const infrastructure::PgResult& result) {
  const std::string_view rows = PQcmdTuples(result.get());
  return !rows.empty() && rows != "0";
}

}  // namespace

class HeldKeys {
 public:
  // Marks `key` held; false when it is held already.
  bool Take(std::int32_t key) {
    std::lock_guard<std::mutex> lock(mu_);
    return keys_.insert(key).second;
  }

  // Lets `key` go, once its lock is given up (or never was taken).
  void Drop(std::int32_t key) {
    std::lock_guard<std::mutex> lock(mu_);
    keys_.erase(key);
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::int32_t> keys_;
};

namespace {

// A lease whose claim, when it holds one, lives on the session that took
// it: the release goes there or nowhere, so it can never free a claim that
// a later session of this run took.
class SessionLease final : public Lease {
 public:
  explicit SessionLease(ClaimOutcome outcome) : outcome_(outcome) {}
  SessionLease(infrastructure::Session session, std::shared_ptr<HeldKeys> held, std::int32_t key,
               std::optional<common::Result<infrastructure::PgResult>> read)
      : outcome_(ClaimOutcome::kClaimed),
        session_(session),
        held_(std::move(held)),
        key_(key),
        read_(std::move(read)) {}
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;

  // Best effort: a claim whose session has ended is gone already, and an
  // error is dropped, since the claim ends with the session anyway.
  ~SessionLease() override {
    if (session_) (void)session_->Exec(kReleaseClaim, claimParams(key_));
    if (held_) held_->Drop(key_);
  }

  ClaimOutcome Outcome() const override { return outcome_; }

  // Decoded here, by the step that uses it, rather than in the claim.
  std::optional<common::Result<StoredDescription>> TakeDescription() override {
    if (!read_) return std::nullopt;
    auto description = JobDescriptionFrom(*read_);
    read_.reset();
    return description;
  }

  // Runs `statement` on the claim's session, committed, then the release, in
  // one round trip, and tells how the statement went. When the release ran,
  // the lease holds nothing any more. An error of kind kSessionEnded when
  // the lease holds no live claim: nothing was written.
  common::Status RunThenRelease(const infrastructure::Statement& statement) {
    if (!session_) return sessionEnded();
    auto answers = session_->ExecAll({statement, {kReleaseClaim, claimParams(key_)}},
                                     infrastructure::Commit::kEach);
    if (!answers) return common::Fail(answers.error());
    if ((*answers)[1]) session_.reset();
    if (!(*answers)[0]) return common::Fail((*answers)[0].error());
    return {};
  }

  // Runs `body` in a transaction on the claim's session, then the release
  // there; errors as RunThenRelease's.
  common::Status TransactThenRelease(
      const std::function<common::Status(infrastructure::Tx&)>& body) {
    if (!session_) return sessionEnded();
    common::Status s = session_->InTransaction(body);
    if (!s && s.error().code() == common::ErrorCode::kSessionEnded) return s;
    if (session_->Exec(kReleaseClaim, claimParams(key_))) session_.reset();
    return s;
  }

 private:
  static std::unexpected<common::Error> sessionEnded() {
    return common::Fail(common::ErrorCode::kSessionEnded,
                        std::string(infrastructure::kSessionEnded));
  }

  ClaimOutcome outcome_;
  std::optional<infrastructure::Session> session_;  // the holder of a claim
  std::shared_ptr<HeldKeys> held_;                  // where key_ is marked held
  std::int32_t key_ = 0;
  std::optional<common::Result<infrastructure::PgResult>> read_;  // the description's
};

}  // namespace

LedgerRepository::LedgerRepository(std::shared_ptr<infrastructure::DB> db, LedgerOptions options)
    : db_(db),
      options_(std::move(options)),
      assessments_(db),
      held_(std::make_shared<HeldKeys>()) {}

common::Result<std::unique_ptr<Lease>> LedgerRepository::Claim(std::int64_t jobID) {
  const std::int32_t key = claimKey(jobID);
  // This process's own claim: the server would grant it again.
  if (!held_->Take(key)) return std::make_unique<SessionLease>(ClaimOutcome::kHeldElsewhere);
  auto lease = claimHeld(jobID, key);
  // Anything but a claim holds no lock: the key is free again.
  if (!lease || (*lease)->Outcome() != ClaimOutcome::kClaimed) held_->Drop(key);
  return lease;
}

common::Result<std::unique_ptr<Lease>> LedgerRepository::claimHeld(std::int64_t jobID,
                                                                   std::int32_t key) {
  auto session = db_->CurrentSession();
  if (!session) return common::Fail(session.error());
  // The lock, the check (and the description read) in one round trip: they
  // are wasted when the lock is held elsewhere, which is rare.
  std::vector<infrastructure::Statement> statements{
      {kTryClaim, claimParams(key)},
      {kStillPending, {std::to_string(jobID), std::to_string(domain::JobStatusPending)}}};
  if (options_.readDescriptions) statements.push_back(JobDescriptionRead(jobID));
  auto answers = session->ExecAll(statements);
  if (!answers) return common::Fail(answers.error());  // the session, and any lock, are gone
  const auto& locked = (*answers)[0];
  const auto& pending = (*answers)[1];
  if (!locked) return common::Fail(locked.error());
  if (!isTrue(*locked)) return std::make_unique<SessionLease>(ClaimOutcome::kHeldElsewhere);

  // Held from here on: the lease gives the claim up on every way out (and
  // the key with it).
  std::optional<common::Result<infrastructure::PgResult>> read;
  if (options_.readDescriptions) read = std::move((*answers)[2]);
  auto lease = std::make_unique<SessionLease>(*session, held_, key, std::move(read));
  if (options_.afterLock) options_.afterLock();
  // A claim whose session ended meanwhile holds nothing any more.
  if (!session->Alive()) {
    return common::Fail(common::ErrorCode::kSessionEnded,
                        std::string(infrastructure::kSessionEnded));
  }
  if (!pending) return common::Fail(pending.error());
  if (!isTrue(*pending)) return std::make_unique<SessionLease>(ClaimOutcome::kNoLongerPending);
  return lease;
}

common::Result<Recorded> LedgerRepository::Record(const Assessment& assessment,
                                                  std::unique_ptr<Lease> lease) {
  auto* claim = dynamic_cast<SessionLease*>(lease.get());
  if (claim == nullptr) return write(assessment, /*onlyIfPending=*/false);
  // On the claim's session, so that the write can't land once the claim is
  // gone; the release follows it there.
  Recorded recorded;
  common::Status s = inTransaction(assessment)
                         ? claim->TransactThenRelease([&](infrastructure::Tx& tx) {
                             return writeIn(tx, assessment, /*onlyIfPending=*/false, &recorded);
                           })
                         : claim->RunThenRelease(statusUpdate(assessment, /*onlyIfPending=*/false));
  if (s) return recorded;
  if (s.error().code() != common::ErrorCode::kSessionEnded) return common::Fail(s.error());
  // The claim's session has ended, and the claim with it: another run may
  // have taken the posting meanwhile and written it. The handle writes on
  // its own connection, opening a new one if need be, only while the
  // posting is still pending.
  return write(assessment, /*onlyIfPending=*/true);
}

bool LedgerRepository::inTransaction(const Assessment& assessment) const {
  return options_.storeVerdicts || (options_.announcement && assessment.verdict);
}

common::Result<Recorded> LedgerRepository::write(const Assessment& assessment, bool onlyIfPending) {
  Recorded recorded;
  if (inTransaction(assessment)) {
    common::Status s = db_->InTransaction(
        [&](infrastructure::Tx& tx) { return writeIn(tx, assessment, onlyIfPending, &recorded); });
    if (!s) return common::Fail(s.error());
    return recorded;
  }
  const infrastructure::Statement update = statusUpdate(assessment, onlyIfPending);
  auto result = db_->Exec(update.sql, update.params);
  if (!result) return common::Fail(result.error());
  recorded.lostToAnotherRun = onlyIfPending && !changedRows(*result);
  return recorded;
}

common::Status LedgerRepository::writeIn(infrastructure::Tx& tx, const Assessment& assessment,
                                         bool onlyIfPending, Recorded* recorded) {
  const infrastructure::Statement update = statusUpdate(assessment, onlyIfPending);
  auto updated = tx.Exec(update.sql, update.params);
  if (!updated) return common::Fail(updated.error());
  if (onlyIfPending && !changedRows(*updated)) {
    recorded->lostToAnotherRun = true;  // nothing else is written either
    return {};
  }
  if (options_.storeVerdicts) {
    if (auto stored = StoreAssessmentIn(tx, assessment); !stored) return stored;
  }
  if (options_.announcement && assessment.verdict) {
    auto a = QueueAnnouncementIn(tx, assessment.jobID, options_.announcement(assessment.jobID));
    if (!a) return common::Fail(a.error());
    recorded->announcement = std::move(*a);
  }
  return {};
}

common::Result<std::optional<ReusableVerdict>> LedgerRepository::FindReusable(
    std::string_view requestSHA256, std::int64_t withinSeconds) {
  if (!options_.storeVerdicts) return std::nullopt;
  return assessments_.FindReusable(requestSHA256, withinSeconds);
}

}  // namespace repo
