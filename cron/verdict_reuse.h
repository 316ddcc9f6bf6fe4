#ifndef FITSWEEP_CRON_VERDICT_REUSE_H_
#define FITSWEEP_CRON_VERDICT_REUSE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "cron/pass_stats.h"
#include "cron/request_flights.h"
#include "internal/domain/domain.h"
#include "internal/repo/posting_ledger.h"
#include "internal/services/openrouter.h"

namespace cron {

// Whether a posting's request is named by its digest, and whether a stored
// verdict of a byte-identical request may stand in for it: one way is
// chosen where a run is wired. Safe to call from several workers at once.
class VerdictReuse {
 public:
  // Queues a step of the pass, to run on one of its workers.
  using Post = std::function<void(std::function<void()> step)>;

  virtual ~VerdictReuse() = default;

  // The SHA-256 of the request that would be sent for `cv` and `jobDesc`
  // (see repo::Assessment::requestSHA256); empty when none is kept.
  virtual std::string Digest(const std::string& cv, const domain::JobDescription& jobDesc) = 0;

  // Runs `go` with the posting's turn once it may be assessed: at once, or,
  // when verdicts are reused, once every posting of the pass with the
  // request `digest` that came before it has been recorded (then through
  // `post`, so never inside another posting's step). The turn lasts as long
  // as the Hold.
  virtual void AwaitTurn(const std::string& digest, const Post& post,
                         std::function<void(RequestFlights::Hold)> go) = 0;

  // A stored verdict that stands in for the request `digest`, or none.
  virtual common::Result<std::optional<repo::ReusableVerdict>> Find(const std::string& digest) = 0;

  // At the end of the pass: adds this way's figures to `stats`.
  virtual void CountEnd(PassStats& stats) = 0;
};

// Reuses nothing; with `digest`, names each request by the digest of the
// body that `assessor` gives for it, which must outlive this.
std::unique_ptr<VerdictReuse> NewNoReuse(const services::FitAssessment* assessor, bool digest);

// Names each request by its digest (as `assessor` builds it) and takes, in
// place of sending it, a verdict that `ledger` stored for a byte-identical
// request at most `withinSeconds` ago; postings of the pass with identical
// requests go one after another. Both must outlive this.
std::unique_ptr<VerdictReuse> NewStoredReuse(const services::FitAssessment* assessor,
                                             repo::PostingLedger* ledger,
                                             std::int64_t withinSeconds);

}  // namespace cron

#endif  // FITSWEEP_CRON_VERDICT_REUSE_H_
