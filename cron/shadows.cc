/*
 * Asks several models about one posting side by side and gathers their answers into one list.
 * Assess picks the shadows still on, settles each from a stored verdict or by a chat request, and
 * hands the list to `done` when the last has settled. Record then logs and stores such a list; an
 * account refusal found there sets the model's `off` flag, which later Assess calls read.
 * NoShadows answers at once with an empty list and records nothing.
 */
#include "cron/shadows.h"

#include <atomic>

#include "common/log.h"
#include "internal/services/sha256.h"
#include "internal/services/usage.h"

namespace cron {
namespace {

class NoShadows final : public Shadows {
 public:
  void Assess(const std::string&, const domain::JobDescription&, Done done) override { done({}); }
  void Record(std::int64_t, domain::Timestamp, const std::vector<ShadowOutcome>&) override {}
};

// The outcomes of one posting's shadows, handed on once the last arrives.
struct Gathering {
  // The count starts at n before any request goes out, so early arrivals can't finish the list:
  // with 3 shadows of which 2 are settled from stored verdicts, `waiting` is 1 and `done` runs
  // when the third arrives.
  Gathering(std::size_t n, Shadows::Done done) : outcomes(n), waiting(n), done(std::move(done)) {}

  // Each outcome's slot is written by its own request only.
  void Arrive() {
    if (--waiting == 0) done(std::move(outcomes));
  }

  std::vector<ShadowOutcome> outcomes;
  std::atomic<std::size_t> waiting;
  Shadows::Done done;
};

class SentShadows final : public Shadows {
 public:
  SentShadows(std::vector<ShadowModel> models,
              std::shared_ptr<repo::AssessmentRepository> assessments, repo::PostingLedger* ledger,
              ShadowOptions options)
      : assessments_(std::move(assessments)), ledger_(ledger), options_(options) {
    for (ShadowModel& m : models) {
      shadows_.push_back(std::make_unique<Shadow>(std::move(m.model), std::move(m.assessor)));
    }
  }

  void Assess(const std::string& cv, const domain::JobDescription& jobDesc, Done done) override {
    std::vector<Shadow*> on;
    for (const auto& s : shadows_) {
      if (!s->off) on.push_back(s.get());
    }
    // With no shadow on, nothing would ever call Arrive, so `done` has to run here.
    if (on.empty()) return done({});
    auto gathering = std::make_shared<Gathering>(on.size(), std::move(done));
    for (std::size_t i = 0; i < on.size(); ++i) {
      // The reference stays valid while other shadows finish: the list has its full size from the
      // start and is moved out only once this slot has arrived too. The callback's copy of
      // `gathering` keeps it alive after Assess returns.
      ShadowOutcome& outcome = gathering->outcomes[i];
      outcome.model = on[i]->model;
      // Computed with reuse off as well, since the stored row carries it.
      outcome.requestSHA256 = services::SHA256Hex(on[i]->assessor->RequestBody(cv, jobDesc));
      if (reuse(outcome)) {
        gathering->Arrive();
        continue;
      }
      on[i]->assessor->Assess(
          cv, jobDesc,
          [gathering, &outcome](common::Result<services::JobAnalysisResult> verdict,
                                services::AssessmentReport report) {
            outcome.verdict = std::move(verdict);
            outcome.report = report;
            gathering->Arrive();
          });
    }
  }

  void Record(std::int64_t jobID, domain::Timestamp at,
              const std::vector<ShadowOutcome>& outcomes) override {
    const std::string id = std::to_string(jobID);
    for (const ShadowOutcome& o : outcomes) {
      const std::string by = "Shadow assessment of job " + id + " by " + o.model;
      if (!o.verdict) {
        common::Log(by + " failed: " + o.verdict.error().message());
        turnOffOnRefusal(o);
      } else {
        common::Log(by + ": Recommendation=" + o.verdict->Recommendation +
                    ", Score=" + std::to_string(o.verdict->ConfidenceScore));
      }
      // As for the posting's own verdict: the usage line follows a verdict.
      if (o.verdict && options_.logUsage) {
        common::Log("Usage for job " + id + " by " + o.model + ": " +
                    services::UsageOfVerdict(o.report.usage, o.reusedFrom.has_value()));
      }
      // A failed store is logged and the loop goes on, so the remaining outcomes still get their
      // rows.
      if (auto s = assessments_->Store(rowOf(jobID, at, o)); !s) {
        common::Log("Error storing the shadow assessment of job " + id + " by " + o.model + ": " +
                    s.error().message());
      }
    }
  }

 private:
  struct Shadow {
    Shadow(std::string model, std::unique_ptr<services::FitAssessment> assessor)
        : model(std::move(model)), assessor(std::move(assessor)) {}
    std::string model;
    std::unique_ptr<services::FitAssessment> assessor;
    std::atomic<bool> off{false};  // its account was refused
  };

  // Takes a stored verdict for `outcome`'s request when verdicts are
  // reused: true when one stood in (or finding one failed, the outcome's
  // error).
  bool reuse(ShadowOutcome& outcome) {
    // With reuse off the ledger is not touched.
    if (options_.reuseSeconds <= 0) return false;
    auto found = ledger_->FindReusable(outcome.requestSHA256, options_.reuseSeconds);
    if (!found) {
      // A failed lookup settles the slot, so no request is sent, and Record logs and stores the
      // error like that of a failed assessment.
      outcome.verdict = common::Fail(found.error());
      return true;
    }
    if (!*found) return false;
    outcome.verdict = std::move((*found)->verdict);
    outcome.reusedFrom = (*found)->rowID;
    outcome.report.usage = {.costed = 1};  // no request: no tokens, cost 0
    return true;
  }

  void turnOffOnRefusal(const ShadowOutcome& o) {
    if (o.verdict.error().code() != common::ErrorCode::kAccountRefused) return;
    for (const auto& s : shadows_) {
      // exchange returns the old value, so when several requests already under way are refused,
      // only the first one recorded logs the warning.
      if (s->model == o.model && !s->off.exchange(true)) {
        common::Log("Warning: Shadow model " + o.model +
                    " is off for the rest of the run: " + o.verdict.error().message());
      }
    }
  }

  static repo::Assessment rowOf(std::int64_t jobID, domain::Timestamp at, const ShadowOutcome& o) {
    repo::Assessment row{
        .jobID = jobID,
        .assessedAt = at,
        .model = o.model,
        .usage = o.report.usage,
        .requestSHA256 = o.requestSHA256,
        .reusedFrom = o.reusedFrom,
        .shadow = true,
    };
    row.SetOutcome(o.verdict);
    return row;
  }

  // Held by pointer because the atomic flag makes a Shadow impossible to move, which a growing
  // vector would need.
  std::vector<std::unique_ptr<Shadow>> shadows_;
  std::shared_ptr<repo::AssessmentRepository> assessments_;
  repo::PostingLedger* ledger_;
  ShadowOptions options_;
};

}  // namespace

std::unique_ptr<Shadows> NewNoShadows() { return std::make_unique<NoShadows>(); }

std::unique_ptr<Shadows> NewShadows(std::vector<ShadowModel> models,
                                    std::shared_ptr<repo::AssessmentRepository> assessments,
                                    repo::PostingLedger* ledger, ShadowOptions options) {
  return std::make_unique<SentShadows>(std::move(models), std::move(assessments), ledger, options);
}

}  // namespace cron
