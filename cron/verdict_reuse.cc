/*
 * Lets a stored verdict answer a posting's request in place of a new one. The digest of the
 * request body ties the steps together: AwaitTurn puts postings of equal digest one behind
 * another, so that Find, called while the Hold is kept, can see what the posting before stored. An
 * empty digest skips both the wait and the lookup. NoReuse offers the same steps but goes straight
 * on and finds nothing.
 */
#include "cron/verdict_reuse.h"

#include "internal/services/sha256.h"

namespace cron {
namespace {

// The digest of the request `assessor` would send, or empty when it names
// none.
std::string digestOf(const services::FitAssessment& assessor, const std::string& cv,
                     const domain::JobDescription& jobDesc) {
  const std::string body = assessor.RequestBody(cv, jobDesc);
  return body.empty() ? std::string() : services::SHA256Hex(body);
}

class NoReuse final : public VerdictReuse {
 public:
  NoReuse(const services::FitAssessment* assessor, bool digest)
      : assessor_(assessor), digest_(digest) {}

  std::string Digest(const std::string& cv, const domain::JobDescription& jobDesc) override {
    return digest_ ? digestOf(*assessor_, cv, jobDesc) : std::string();
  }

  void AwaitTurn(const std::string&, const Post&,
                 std::function<void(RequestFlights::Hold)> go) override {
    go({});
  }

  common::Result<std::optional<repo::ReusableVerdict>> Find(const std::string&) override {
    return std::nullopt;
  }

  void CountEnd(PassStats&) override {}

 private:
  const services::FitAssessment* assessor_;
  bool digest_;
};

class StoredReuse final : public VerdictReuse {
 public:
  StoredReuse(const services::FitAssessment* assessor, repo::PostingLedger* ledger,
              std::int64_t withinSeconds)
      : assessor_(assessor), ledger_(ledger), withinSeconds_(withinSeconds) {}

  std::string Digest(const std::string& cv, const domain::JobDescription& jobDesc) override {
    return digestOf(*assessor_, cv, jobDesc);
  }

  void AwaitTurn(const std::string& digest, const Post& post,
                 std::function<void(RequestFlights::Hold)> go) override {
    if (digest.empty()) return go({});
    // Take may run this callback on the thread that ends the earlier Hold, so `go` is passed to
    // `post` rather than called inside that release. The Hold sits in a shared_ptr because
    // std::function needs a copyable callable and a Hold can only be moved.
    flights_.Take(digest, [post, go = std::move(go)](RequestFlights::Hold hold) {
      post([go, hold = std::make_shared<RequestFlights::Hold>(std::move(hold))] {
        go(std::move(*hold));
      });
    });
  }

  common::Result<std::optional<repo::ReusableVerdict>> Find(const std::string& digest) override {
    if (digest.empty()) return std::nullopt;
    auto found = ledger_->FindReusable(digest, withinSeconds_);
    // Counts hits only: a failed lookup or an empty result leaves the figure alone.
    if (found && *found) ++reused_;
    return found;
  }

  // Sets the figure even at 0, while NoReuse leaves it unset, which tells a pass without hits from
  // one with reuse off.
  void CountEnd(PassStats& stats) override { stats.reused = reused_; }

 private:
  const services::FitAssessment* assessor_;
  repo::PostingLedger* ledger_;
  std::int64_t withinSeconds_;
  RequestFlights flights_;
  std::atomic<long> reused_{0};
};

}  // namespace

std::unique_ptr<VerdictReuse> NewNoReuse(const services::FitAssessment* assessor, bool digest) {
  return std::make_unique<NoReuse>(assessor, digest);
}

std::unique_ptr<VerdictReuse> NewStoredReuse(const services::FitAssessment* assessor,
                                             repo::PostingLedger* ledger,
                                             std::int64_t withinSeconds) {
  return std::make_unique<StoredReuse>(assessor, ledger, withinSeconds);
}

}  // namespace cron
