#include "cron/analyze-jobs.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/log.h"
#include "cron/pass_queue.h"
#include "internal/services/http_loop.h"

namespace cron {

namespace {

// "2026-12-14T14:14:42Z": RFC 3339 in UTC, to the second.
std::string rfc3339(domain::Timestamp when) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

common::Result<std::jthread> StartThread(std::function<void()> work) {
  try {
    return std::jthread(std::move(work));
  } catch (const std::system_error& e) {
    return common::Fail(e.code().message());
  }
}

JobAnalyzer::JobAnalyzer(AnalyzerParts parts, AnalyzerOptions options)
    : parts_(std::move(parts)), options_(std::move(options)), budget_(options_.budget) {
  // A pass that ends early still shows its parts' figures, at zero.
  countEnd();
  if (budget_.Limited()) stats_.budgetReached = false;
}

common::Status JobAnalyzer::AnalyzeJobs() {
  parts_.announcer->Resume();
  auto jobs = parts_.jobs->GetJobsByStatus(domain::JobStatusPending);
  if (!jobs) return common::Fail(jobs.error());
  stats_.found = static_cast<long>(jobs->size());
  common::Log("Found " + std::to_string(jobs->size()) + " jobs to analyze");

  auto cv = common::ReadFile(options_.cvPath);
  if (!cv) return common::Fail(cv.error());

  // Postings start in the order they were read. A posting waiting for its
  // chat reply holds no worker, so a few workers serve every posting in
  // flight.
  // A pass with nothing to do leaves the chat transport (and the TLS
  // library's set-up, a few MiB) alone.
  PassQueue queue(jobs->size(), static_cast<std::size_t>(std::max(options_.concurrency, 1)),
                  &stopping_, jobs->empty() ? nullptr : &services::HTTPLoop::Get());
  queue_ = &queue;
  cv_ = &*cv;
  const auto work = [&] { queue.Work([&](std::size_t i) { analyzeJob((*jobs)[i]); }); };
  const int wanted = options_.workers > 0 ? std::min(options_.workers, options_.concurrency)
                                          : options_.concurrency;
  const std::size_t workers = std::min(jobs->size(), static_cast<std::size_t>(std::max(wanted, 1)));
  std::vector<std::jthread> threads;
  for (std::size_t k = 0; k < workers; ++k) {
    auto thread = options_.startThread(work);
    if (!thread) {
      // Under a process limit: fewer workers take longer, and none at all
      // leaves the work to this thread.
      common::Log("Warning: Could not start every worker thread (" + thread.error().message() +
                  "): going on with " + std::to_string(std::max<std::size_t>(k, 1)) + " of " +
                  std::to_string(workers));
      if (k == 0) work();
      break;
    }
    threads.push_back(std::move(*thread));
  }
  threads.clear();  // joins: the pass ends when every posting in flight is done
  queue_ = nullptr;
  cv_ = nullptr;
  countEnd();

  if (options_.logUsage) {
    common::Log("Usage in total: requests=" + std::to_string(stats_.usage.requests) + ", " +
                services::FormatUsage(stats_.usage));
    for (const auto& [model, usage] : stats_.shadowUsage) {
      common::Log("Usage in total by " + model + ": requests=" + std::to_string(usage.requests) +
                  ", " + services::FormatUsage(usage));
    }
  }
  if (stopError_) return common::Fail(*stopError_);
  if (stats_.budgetReached.value_or(false)) {
    common::Log("Budget reached: " + budget_.Reached() + "; " +
                std::to_string(stats_.found - begun_ - stats_.skipped) + " postings left pending");
  }
  return {};
}

// A posting's life, one step after another; each feature is one of the
// pass's parts, chosen where the run was wired:
//
//   claim     the posting is this run's, or it is skipped     (ledger)
//   describe  its description, read along with the claim       (ledger)
//   turn      identical requests of the pass take turns        (reuse)
//   assess    a stored verdict, or the chat exchange           (reuse, assessor)
//             and beside it the same request to other models   (shadows)
//   record    the verdict line, the budget, the status write   (ledger)
//             after the shadows' lines and rows                (shadows)
//   announce  the assessed posting                             (announcer)
//   release   the claim goes with the write; the lines go out
//
// The steps run on the pass's workers; between assess and record the
// posting waits for its replies (its shadows' too, so that their lines stay
// in its block and the in-flight limit covers them) and holds none. Any
// failure on the way goes to record as the posting's error; a shadow's
// never does.
void JobAnalyzer::analyzeJob(const domain::Job& job) {
  auto flight = std::make_shared<Flight>(job, /*holdLines=*/options_.concurrency > 1);
  common::UseLogBlock use(&flight->block);
  if (!claim(*flight)) return endJob(*flight);
  if (!describe(*flight)) return finishJob(flight);
  flight->outcome.requestSHA256 = parts_.reuse->Digest(*cv_, flight->jobDesc);
  parts_.reuse->AwaitTurn(
      flight->outcome.requestSHA256,
      [this](std::function<void()> step) { queue_->Post(std::move(step)); },
      [this, flight](RequestFlights::Hold hold) {
        flight->hold = std::move(hold);
        assessJob(flight);
      });
}

void JobAnalyzer::assessJob(const std::shared_ptr<Flight>& flight) {
  common::UseLogBlock use(&flight->block);
  flight->unanswered = 2;  // its own request and its shadows'
  parts_.shadows->Assess(*cv_, flight->jobDesc,
                         [this, flight](std::vector<ShadowOutcome> outcomes) {
                           flight->shadows = std::move(outcomes);
                           answered(flight);
                         });
  auto reusable = parts_.reuse->Find(flight->outcome.requestSHA256);
  if (!reusable) flight->outcome.verdict = common::Fail(reusable.error());
  if (!reusable || *reusable) {
    if (reusable) reuse(*flight, std::move(**reusable));
    return answered(flight);
  }
  // The reply comes on whichever thread drives the HTTP loop; the rest is a
  // worker's step.
  parts_.assessor->Assess(*cv_, flight->jobDesc,
                          [this, flight](common::Result<services::JobAnalysisResult> verdict,
                                         services::AssessmentReport report) {
                            flight->outcome.verdict = std::move(verdict);
                            flight->outcome.usage = report.usage;
                            flight->report = report;
                            answered(flight);
                          });
}

void JobAnalyzer::answered(const std::shared_ptr<Flight>& flight) {
  if (--flight->unanswered == 0) queue_->Post([this, flight] { finishJob(flight); });
}

void JobAnalyzer::finishJob(const std::shared_ptr<Flight>& flight) {
  common::UseLogBlock use(&flight->block);
  const std::int64_t id = flight->job.ID;
  const JobOutcome& outcome = flight->outcome;
  if (outcome.verdict) logVerdict(id, outcome);
  countRequests(flight->report, outcome.verdict.has_value());
  recordShadows(*flight);
  if (stopsThePass(outcome)) return endJob(*flight);
  if (!outcome.verdict) logError(id, outcome);
  // The claim is given up with the write: the posting is no longer pending.
  auto recorded =
      parts_.ledger->Record(assessmentOf(flight->job, outcome), std::move(flight->lease));
  if (lostToAnotherRun(id, recorded)) return endJob(*flight);
  if (outcome.verdict) parts_.announcer->Announce(id, recorded);
  logRecord(id, outcome.verdict.has_value(), recorded);
  endJob(*flight);
}

void JobAnalyzer::endJob(Flight& flight) {
  flight.lease.reset();
  flight.hold = {};
  flight.block.Close();
  queue_->Done();
}

bool JobAnalyzer::claim(Flight& flight) {
  const std::string id = std::to_string(flight.job.ID);
  auto lease = parts_.ledger->Claim(flight.job.ID);
  if (!lease) {
    // Without a claim another run might be assessing it: leave it pending.
    common::Log("Skipping job " + id + ": could not claim it: " + lease.error().message());
    count(&PassStats::skipped);
    return false;
  }
  switch ((*lease)->Outcome()) {
    case repo::ClaimOutcome::kHeldElsewhere:
      common::Log("Skipping job " + id + ": another run is analyzing it");
      break;
    case repo::ClaimOutcome::kNoLongerPending:
      common::Log("Skipping job " + id + ": no longer pending");
      break;
    case repo::ClaimOutcome::kClaimed:
      flight.lease = std::move(*lease);
      // A posting claimed while the pass was being stopped is left as it is.
      if (stopping_) return false;
      ++begun_;
      return true;
  }
  count(&PassStats::skipped);
  return false;
}

bool JobAnalyzer::describe(Flight& flight) {
  const domain::Job& job = flight.job;
  if (!job.ReadError.empty()) {
    // Its row can't be read: marked as error unassessed, so that it stops
    // blocking later runs.
    flight.outcome.verdict = common::Fail(job.ReadError);
    flight.outcome.unreadable = true;
    return false;
  }
  // The ledger may have read it with the claim, in the same round trip.
  auto taken = flight.lease->TakeDescription();
  auto stored = taken ? std::move(*taken) : parts_.descriptions->GetJobDescriptionByJobID(job.ID);
  if (!stored) {
    flight.outcome.verdict = common::Fail(stored.error());
    return false;
  }
  flight.jobDesc = {
      .JobID = job.ID,
      .Description = std::move(stored->description),
      .Criteria = std::move(stored->criteria),
  };
  return true;
}

void JobAnalyzer::reuse(Flight& flight, repo::ReusableVerdict reusable) {
  common::Log("Reusing the assessment of job " + std::to_string(reusable.jobID) + " from " +
              rfc3339(reusable.assessedAt) + " (identical request)");
  flight.outcome.verdict = std::move(reusable.verdict);
  flight.outcome.reusedFrom = reusable.rowID;
  flight.outcome.usage = {.costed = 1};  // no request: no tokens, cost 0
}

bool JobAnalyzer::stopsThePass(const JobOutcome& outcome) {
  if (outcome.verdict || outcome.verdict.error().code() != common::ErrorCode::kAccountRefused) {
    return false;
  }
  // About the account, not the posting: it keeps its status.
  stopPass(outcome.verdict.error());
  return true;
}

bool JobAnalyzer::lostToAnotherRun(std::int64_t jobID,
                                   const common::Result<repo::Recorded>& recorded) {
  if (!recorded || !recorded->lostToAnotherRun) return false;
  common::Log("Skipping job " + std::to_string(jobID) +
              ": another run assessed it while this run's claim was lost");
  --begun_;
  count(&PassStats::skipped);
  return true;
}

void JobAnalyzer::countRequests(const services::AssessmentReport& report, bool assessed,
                                const std::string* shadow) {
  std::lock_guard<std::mutex> lock(statsMu_);
  stats_.usage += report.usage;
  if (shadow) stats_.shadowUsage[*shadow] += report.usage;
  stats_.chatRetries += report.retries;
  if (report.usage.requests > 0 && budget_.Add(report.usage, assessed) && !stopping_) {
    stats_.budgetReached = true;
    stopping_ = true;
  }
}

void JobAnalyzer::recordShadows(const Flight& flight) {
  if (flight.shadows.empty()) return;
  parts_.shadows->Record(flight.job.ID, options_.clock(), flight.shadows);
  for (const ShadowOutcome& o : flight.shadows) {
    countRequests(o.report, o.verdict.has_value(), &o.model);
  }
}

void JobAnalyzer::stopPass(const common::Error& error) {
  std::lock_guard<std::mutex> lock(statsMu_);
  if (!stopError_) stopError_ = error;
  stopping_ = true;
}

repo::Assessment JobAnalyzer::assessmentOf(const domain::Job& job, const JobOutcome& outcome) {
  repo::Assessment row{
      .jobID = job.ID,
      .assessedAt = options_.clock(),
      .model = options_.model,
      .usage = outcome.usage,
      .requestSHA256 = outcome.requestSHA256,
      .reusedFrom = outcome.reusedFrom,
  };
  row.SetOutcome(outcome.verdict);
  return row;
}

void JobAnalyzer::logError(std::int64_t jobID, const JobOutcome& outcome) {
  common::Log((outcome.unreadable ? "Error reading job " : "Error analyzing job ") +
              std::to_string(jobID) + ": " + outcome.verdict.error().message());
}

void JobAnalyzer::logRecord(std::int64_t jobID, bool assessed,
                            const common::Result<repo::Recorded>& recorded) {
  if (!recorded) {
    common::Log(std::string("Error updating job status to ") + (assessed ? "analyzed" : "error") +
                ": " + recorded.error().message());
    count(&PassStats::updateFailed);
  } else {
    count(assessed ? &PassStats::analyzed : &PassStats::errors);
  }
  // A posting whose write failed was not announced either, unless the
  // announcer sends regardless.
  if (assessed && (recorded || parts_.announcer->AnnouncesUnwritten())) {
    common::Log("Successfully analyzed job " + std::to_string(jobID));
  }
}

void JobAnalyzer::countEnd() {
  parts_.announcer->CountEnd(stats_);
  parts_.reuse->CountEnd(stats_);
}

void JobAnalyzer::count(long PassStats::*counter) {
  std::lock_guard<std::mutex> lock(statsMu_);
  ++(stats_.*counter);
}

void JobAnalyzer::logVerdict(std::int64_t jobID, const JobOutcome& outcome) {
  const std::string id = std::to_string(jobID);
  common::Log("Analysis result for job " + id +
              ": Recommendation=" + outcome.verdict->Recommendation +
              ", Score=" + std::to_string(outcome.verdict->ConfidenceScore));
  if (options_.logUsage) {
    common::Log("Usage for job " + id + ": " +
                services::UsageOfVerdict(outcome.usage, outcome.reusedFrom.has_value()));
  }
}

}  // namespace cron
