#include "internal/repo/posting_ledger.h"

#include <optional>
#include <string>
#include <string_view>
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

// The two keys of the claim on `jobID`: the namespace, and the id's low 32
// bits as a signed int.
std::vector<std::string> claimKeys(std::int64_t jobID) {
  return {std::string(kClaimNamespace),
          std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(jobID)))};
}

// Whether a one-value result holds true.
bool isTrue(const infrastructure::PgResult& result) {
  return PQntuples(result.get()) == 1 && std::string_view(PQgetvalue(result.get(), 0, 0)) == "t";
}

// A lease whose claim, when it holds one, lives on the session that took
// it: the release goes there or nowhere, so it can never free a claim that
// a later session of this run took.
class SessionLease final : public Lease {
 public:
  explicit SessionLease(ClaimOutcome outcome) : outcome_(outcome) {}
  SessionLease(infrastructure::Session session, std::vector<std::string> keys,
               std::optional<common::Result<infrastructure::PgResult>> read)
      : outcome_(ClaimOutcome::kClaimed),
        session_(session),
        keys_(std::move(keys)),
        read_(std::move(read)) {}
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;

  // Best effort: a claim whose session has ended is gone already, and an
  // error is dropped, since the claim ends with the session anyway.
  ~SessionLease() override {
    if (session_) (void)session_->Exec(kReleaseClaim, keys_);
  }

  ClaimOutcome Outcome() const override { return outcome_; }
  bool Lost() override { return session_ && !session_->Alive(); }

  // Decoded here, by the step that uses it, rather than in the claim.
  std::optional<common::Result<StoredDescription>> TakeDescription() override {
    if (!read_) return std::nullopt;
    auto description = JobDescriptionFrom(*read_);
    read_.reset();
    return description;
  }

  // Runs `statement` on the claim's session, committed, then the release, in
  // one round trip, and tells how the statement went (ExecAll's error, or
  // the statement's own). When the release ran, the lease holds nothing any
  // more. None when the lease holds no live claim: nothing was sent.
  std::optional<common::Status> RunThenRelease(const infrastructure::Statement& statement) {
    if (!session_) return std::nullopt;
    auto answers =
        session_->ExecAll({statement, {kReleaseClaim, keys_}}, infrastructure::Commit::kEach);
    if (!answers && answers.error().message() == infrastructure::kSessionEnded) {
      return std::nullopt;
    }
    if (!answers) return common::Status(common::Fail(answers.error()));
    if ((*answers)[1]) session_.reset();
    if (!(*answers)[0]) return common::Status(common::Fail((*answers)[0].error()));
    return common::Status();
  }

 private:
  ClaimOutcome outcome_;
  std::optional<infrastructure::Session> session_;  // the holder of a claim
  std::vector<std::string> keys_;
  std::optional<common::Result<infrastructure::PgResult>> read_;  // the description's
};

}  // namespace

LedgerRepository::LedgerRepository(std::shared_ptr<infrastructure::DB> db, LedgerOptions options)
    : db_(db), options_(std::move(options)), jobs_(db), assessments_(db) {}

common::Result<std::unique_ptr<Lease>> LedgerRepository::Claim(std::int64_t jobID) {
  auto session = db_->CurrentSession();
  if (!session) return common::Fail(session.error());
  std::vector<std::string> keys = claimKeys(jobID);
  // The lock, the check (and the description read) in one round trip: they
  // are wasted when the lock is held elsewhere, which is rare.
  std::vector<infrastructure::Statement> statements{
      {kTryClaim, keys},
      {kStillPending, {std::to_string(jobID), std::to_string(domain::JobStatusPending)}}};
  if (options_.readDescriptions) statements.push_back(JobDescriptionRead(jobID));
  auto answers = session->ExecAll(statements);
  if (!answers) return common::Fail(answers.error());  // the session, and any lock, are gone
  const auto& locked = (*answers)[0];
  const auto& pending = (*answers)[1];
  if (!locked) return common::Fail(locked.error());
  if (!isTrue(*locked)) return std::make_unique<SessionLease>(ClaimOutcome::kHeldElsewhere);

  // Held from here on: the lease gives the claim up on every way out.
  std::optional<common::Result<infrastructure::PgResult>> read;
  if (options_.readDescriptions) read = std::move((*answers)[2]);
  auto lease = std::make_unique<SessionLease>(*session, std::move(keys), std::move(read));
  if (options_.afterLock) options_.afterLock();
  // A claim whose session ended meanwhile holds nothing any more.
  if (!session->Alive()) {
    return common::Fail(common::ErrorCode::kUnavailable,
                        std::string(infrastructure::kSessionEnded));
  }
  if (!pending) return common::Fail(pending.error());
  if (!isTrue(*pending)) return std::make_unique<SessionLease>(ClaimOutcome::kNoLongerPending);
  return lease;
}

common::Result<std::optional<Announcement>> LedgerRepository::Record(const Assessment& assessment,
                                                                     std::unique_ptr<Lease> lease) {
  if (!options_.announcement || !assessment.verdict) {
    common::Status s = options_.storeVerdicts
                           ? assessments_.StoreWithStatus(assessment, assessment.Status())
                           : recordStatus(assessment, lease.get());
    if (!s) return common::Fail(s.error());
    return std::nullopt;
  }
  std::optional<Announcement> queued;
  common::Status s = db_->InTransaction([&](infrastructure::Tx& tx) -> common::Status {
    if (options_.storeVerdicts) {
      if (auto stored = StoreAssessmentIn(tx, assessment); !stored) return stored;
    }
    if (auto u = UpdateJobStatusIn(tx, assessment.jobID, assessment.Status()); !u) return u;
    auto a = QueueAnnouncementIn(tx, assessment.jobID, options_.announcement(assessment.jobID));
    if (!a) return common::Fail(a.error());
    queued = std::move(*a);
    return {};
  });
  if (!s) return common::Fail(s.error());
  return queued;
}

common::Status LedgerRepository::recordStatus(const Assessment& assessment, Lease* lease) {
  if (auto* claim = dynamic_cast<SessionLease*>(lease); claim != nullptr) {
    auto written = claim->RunThenRelease(JobStatusUpdate(assessment.jobID, assessment.Status()));
    if (written) return *written;
  }
  // No claim to give up with it, or its session is gone: the handle writes
  // the status on its own connection, opening a new one if need be.
  return jobs_.UpdateJobStatus(assessment.jobID, assessment.Status());
}

common::Result<std::optional<ReusableVerdict>> LedgerRepository::FindReusable(
    std::string_view requestSHA256, std::int64_t withinSeconds) {
  if (!options_.storeVerdicts) return std::nullopt;
  return assessments_.FindReusable(requestSHA256, withinSeconds);
}

}  // namespace repo
