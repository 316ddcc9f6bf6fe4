#ifndef FITSWEEP_CRON_SHADOWS_H_
#define FITSWEEP_CRON_SHADOWS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "internal/domain/domain.h"
#include "internal/repo/assessment.h"
#include "internal/repo/posting_ledger.h"
#include "internal/services/openrouter.h"

namespace cron {

// What one shadow model made of a posting.
struct ShadowOutcome {
  std::string model;
  // The verdict, or the error met, unchanged.
  common::Result<services::JobAnalysisResult> verdict = services::JobAnalysisResult{};
  services::AssessmentReport report{};       // what its chat requests came to
  std::string requestSHA256{};               // of its request body
  std::optional<std::int64_t> reusedFrom{};  // the stored row that stood in
};

// The models that each assessed posting is also sent to, beside its own
// model, for comparison only: what they say is logged and stored, never
// decides the posting's status, its announcement or whether the pass
// stops. One way is chosen where a run is wired. Safe to call from several
// workers at once.
class Shadows {
 public:
  using Done = std::function<void(std::vector<ShadowOutcome> outcomes)>;

  virtual ~Shadows() = default;

  // Sends the request for `cv` and `jobDesc`, byte for byte the posting's
  // own but for the model, to each shadow model still on, or takes a stored
  // verdict of an identical request when verdicts are reused; `done` runs
  // once with every outcome, on any thread, possibly before Assess returns.
  virtual void Assess(const std::string& cv, const domain::JobDescription& jobDesc, Done done) = 0;

  // On the posting's worker step: logs each outcome of posting `jobID` as
  // "Shadow assessment of job <id> by <model>: Recommendation=<r>,
  // Score=<n>" (or "... by <model> failed: <error>"), with the usage line
  // after a verdict when usage is logged, and stores it as a shadow row stamped `at`. A
  // refusal of the account turns that model off for the rest of the run,
  // with one line "Warning: Shadow model <model> is off for the rest of the
  // run: <error>".
  virtual void Record(std::int64_t jobID, domain::Timestamp at,
                      const std::vector<ShadowOutcome>& outcomes) = 0;
};

// No shadow models: Assess is done at once with no outcome.
std::unique_ptr<Shadows> NewNoShadows();

// A shadow model and the chat client that asks it.
struct ShadowModel {
  std::string model;
  std::unique_ptr<services::FitAssessment> assessor;
};

// How the shadow models' verdicts are kept.
struct ShadowOptions {
  bool logUsage = false;  // log "Usage for job <id> by <model>: ..." lines
  // Reuse a stored verdict of an identical request made within this many
  // seconds; 0: none.
  std::int64_t reuseSeconds = 0;
};

// Sends every posting to `models`; stores their rows through `assessments`
// and finds reusable verdicts through `ledger`, which must outlive this.
std::unique_ptr<Shadows> NewShadows(std::vector<ShadowModel> models,
                                    std::shared_ptr<repo::AssessmentRepository> assessments,
                                    repo::PostingLedger* ledger, ShadowOptions options);

}  // namespace cron

#endif  // FITSWEEP_CRON_SHADOWS_H_
