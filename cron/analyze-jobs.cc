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
#include "internal/services/sha256.h"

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

JobAnalyzer::JobAnalyzer(std::unique_ptr<repo::JobStore> jobRepo,
                         std::unique_ptr<repo::JobDescriptionStore> jobDescriptionRepo,
                         std::unique_ptr<services::FitAssessment> openRouterService,
                         std::unique_ptr<repo::PostingLedger> ledger,
                         std::unique_ptr<rabbitmq::Publisher> rmq, AnalyzerOptions options,
                         std::unique_ptr<repo::AnnouncementStore> outbox)
    : jobRepo_(std::move(jobRepo)),
      jobDescriptionRepo_(std::move(jobDescriptionRepo)),
      openRouterService_(std::move(openRouterService)),
      ledger_(std::move(ledger)),
      rmq_(std::move(rmq)),
      options_(std::move(options)),
      outbox_(std::move(outbox)),
      budget_(options_.budget) {
  if (options_.reuseSeconds > 0) stats_.reused = 0;
  if (budget_.Limited()) stats_.budgetReached = false;
}

common::Status JobAnalyzer::AnalyzeJobs() {
  if (outbox_ && rmq_->Confirms()) announceLeftovers();
  auto jobs = jobRepo_->GetJobsByStatus(domain::JobStatusPending);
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
  const auto work = [&] { queue.Work([&](std::size_t i) { startJob((*jobs)[i]); }); };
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
  }
  if (stopError_) return common::Fail(*stopError_);
  if (stats_.budgetReached.value_or(false)) {
    common::Log("Budget reached: " + budget_.Reached() + "; " +
                std::to_string(stats_.found - begun_ - stats_.skipped) + " postings left pending");
  }
  return {};
}

// If the database connection breaks while the posting is in flight, the
// claim ends with its session (the lease is lost): another run may then take
// the posting and assess it too. Both record a final status, so the cost is
// one repeated assessment and message. The lease's release then finds its
// session gone and sends nothing, so it can't free a claim of a new session.
void JobAnalyzer::startJob(const domain::Job& job) {
  auto flight = std::make_shared<Flight>(job, /*holdLines=*/options_.concurrency > 1);
  common::UseLogBlock use(&flight->block);
  flight->lease = claim(job.ID);
  // A posting claimed while the pass was being stopped is left as it is.
  if (flight->lease == nullptr || stopping_) return endJob(*flight);
  ++begun_;
  if (!job.ReadError.empty()) {
    // Its row can't be read: marked as error unassessed, so that it stops
    // blocking later runs.
    common::Log("Error reading job " + std::to_string(job.ID) + ": " + job.ReadError);
    auto recorded = ledger_->Record(assessmentOf(job, {.verdict = common::Fail(job.ReadError)}),
                                    std::move(flight->lease));
    logRecord(job.ID, /*assessed=*/false,
              recorded ? common::Status() : common::Status(common::Fail(recorded.error())));
    return endJob(*flight);
  }

  // The ledger may have read it with the claim, in the same round trip.
  auto taken = flight->lease->TakeDescription();
  auto stored = taken ? std::move(*taken) : jobDescriptionRepo_->GetJobDescriptionByJobID(job.ID);
  if (!stored) {
    flight->outcome.verdict = common::Fail(stored.error());
    return finishJob(flight);
  }
  flight->jobDesc = {
      .JobID = job.ID,
      .Description = std::move(stored->description),
      .Criteria = std::move(stored->criteria),
  };
  if (options_.digestRequests) {
    const std::string body = openRouterService_->RequestBody(*cv_, flight->jobDesc);
    if (!body.empty()) flight->outcome.requestSHA256 = services::SHA256Hex(body);
  }
  if (options_.reuseSeconds <= 0 || flight->outcome.requestSHA256.empty()) {
    return assessJob(flight);
  }
  // Postings of the pass with identical requests go one after another: a
  // later one goes on once the one before it is recorded.
  flights_.Take(flight->outcome.requestSHA256, [this, flight](RequestFlights::Hold hold) {
    flight->hold = std::move(hold);
    queue_->Post([this, flight] { assessJob(flight); });
  });
}

void JobAnalyzer::assessJob(const std::shared_ptr<Flight>& flight) {
  common::UseLogBlock use(&flight->block);
  JobOutcome& outcome = flight->outcome;
  auto reusable = findReusable(outcome.requestSHA256);
  if (!reusable) {
    outcome.verdict = common::Fail(reusable.error());
    return finishJob(flight);
  }
  if (*reusable) {
    common::Log("Reusing the assessment of job " + std::to_string((*reusable)->jobID) + " from " +
                rfc3339((*reusable)->assessedAt) + " (identical request)");
    outcome.verdict = std::move((*reusable)->verdict);
    outcome.reusedFrom = (*reusable)->rowID;
    outcome.usage = {.costed = 1};  // no request: no tokens, cost 0
    return finishJob(flight);
  }
  // The reply comes on whichever thread drives the HTTP loop; the rest is a
  // worker's step.
  openRouterService_->Assess(*cv_, flight->jobDesc,
                             [this, flight](common::Result<services::JobAnalysisResult> verdict,
                                            services::AssessmentReport report) {
                               flight->outcome.verdict = std::move(verdict);
                               flight->outcome.usage = report.usage;
                               flight->report = report;
                               queue_->Post([this, flight] { finishJob(flight); });
                             });
}

void JobAnalyzer::finishJob(const std::shared_ptr<Flight>& flight) {
  common::UseLogBlock use(&flight->block);
  const domain::Job& job = flight->job;
  const JobOutcome& outcome = flight->outcome;
  if (outcome.verdict) logVerdict(job.ID, outcome);
  countRequests(flight->report, outcome);
  if (!outcome.verdict && outcome.verdict.error().code() == common::ErrorCode::kAccountRefused) {
    // About the account, not the posting: it keeps its status.
    stopPass(outcome.verdict.error());
    return endJob(*flight);
  }
  if (!outcome.verdict) {
    common::Log("Error analyzing job " + std::to_string(job.ID) + ": " +
                outcome.verdict.error().message());
  }
  // The claim is given up with the write: the posting is no longer pending.
  auto recorded = ledger_->Record(assessmentOf(job, outcome), std::move(flight->lease));
  if (outcome.verdict && !outbox_) announce(job.ID);
  // Queued with the status: announced only once that committed.
  if (recorded && *recorded && rmq_->Confirms()) announceQueued(**recorded);
  logRecord(job.ID, outcome.verdict.has_value(),
            recorded ? common::Status() : common::Status(common::Fail(recorded.error())));
  endJob(*flight);
}

void JobAnalyzer::endJob(Flight& flight) {
  flight.lease.reset();
  flight.hold = {};
  flight.block.Close();
  queue_->Done();
}

std::unique_ptr<repo::Lease> JobAnalyzer::claim(std::int64_t jobID) {
  const std::string id = std::to_string(jobID);
  auto lease = ledger_->Claim(jobID);
  if (!lease) {
    // Without a claim another run might be assessing it: leave it pending.
    common::Log("Skipping job " + id + ": could not claim it: " + lease.error().message());
    count(&PassStats::skipped);
    return nullptr;
  }
  switch ((*lease)->Outcome()) {
    case repo::ClaimOutcome::kHeldElsewhere:
      common::Log("Skipping job " + id + ": another run is analyzing it");
      break;
    case repo::ClaimOutcome::kNoLongerPending:
      common::Log("Skipping job " + id + ": no longer pending");
      break;
    case repo::ClaimOutcome::kClaimed:
      return std::move(*lease);
  }
  count(&PassStats::skipped);
  return nullptr;
}

void JobAnalyzer::countRequests(const services::AssessmentReport& report,
                                const JobOutcome& outcome) {
  std::lock_guard<std::mutex> lock(statsMu_);
  stats_.usage += report.usage;
  stats_.chatRetries += report.retries;
  if (outcome.reusedFrom) ++*stats_.reused;
  if (report.usage.requests > 0 && budget_.Limited() &&
      budget_.Add(report.usage, outcome.verdict.has_value()) && !stopping_) {
    stats_.budgetReached = true;
    stopping_ = true;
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
  if (outcome.verdict) {
    row.verdict = *outcome.verdict;
  } else {
    row.error = outcome.verdict.error().message();
  }
  return row;
}

void JobAnalyzer::announce(std::int64_t jobID) {
  if (auto p = publishCvAnalysisMessage({.JobID = jobID}); !p) {
    common::Log("Warning: Failed to publish CV analysis message: " + p.error().message());
    count(&PassStats::publishFailures);
  }
}

void JobAnalyzer::logRecord(std::int64_t jobID, bool assessed, const common::Status& recorded) {
  if (!recorded) {
    common::Log(std::string("Error updating job status to ") + (assessed ? "analyzed" : "error") +
                ": " + recorded.error().message());
    count(&PassStats::updateFailed);
  } else {
    count(assessed ? &PassStats::analyzed : &PassStats::errors);
  }
  // With an outbox, a posting whose write failed was not announced either.
  if (assessed && (recorded || !outbox_)) {
    common::Log("Successfully analyzed job " + std::to_string(jobID));
  }
}

void JobAnalyzer::announceLeftovers() {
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
    if (!announceQueued(a)) break;
  }
}

bool JobAnalyzer::announceQueued(const repo::Announcement& a) {
  const std::string id = std::to_string(a.jobID);
  auto sent = rmq_->PublishConfirmed(rabbitmq::kCvAnalysisRoutingKey, rabbitmq::kCvAnalysisExchange,
                                     a.body, a.messageId);
  if (!sent) {
    common::Log("Warning: Failed to announce job " + id +
                ", it stays queued: " + sent.error().message());
    count(&PassStats::publishFailures);
    return false;
  }
  count(&PassStats::announced);
  // Unmarked, it is announced again by the next run, with the same id.
  if (auto m = outbox_->MarkAnnounced(a.id); !m) {
    common::Log("Warning: Failed to mark the announcement of job " + id +
                " as sent: " + m.error().message());
  }
  return true;
}

void JobAnalyzer::countEnd() {
  stats_.brokerBlocked = rmq_->BlockedCount();
  if (!outbox_) return;
  stats_.announcing = true;
  auto waiting = outbox_->CountWaiting();
  if (!waiting) {
    common::Log("Warning: Failed to count the announcements waiting: " + waiting.error().message());
    return;
  }
  stats_.announcementsWaiting = *waiting;
}

void JobAnalyzer::count(long PassStats::*counter) {
  std::lock_guard<std::mutex> lock(statsMu_);
  ++(stats_.*counter);
}

common::Result<std::optional<repo::ReusableVerdict>> JobAnalyzer::findReusable(
    const std::string& requestSHA256) {
  if (options_.reuseSeconds <= 0 || requestSHA256.empty()) return std::nullopt;
  return ledger_->FindReusable(requestSHA256, options_.reuseSeconds);
}

void JobAnalyzer::logVerdict(std::int64_t jobID, const JobOutcome& outcome) {
  const std::string id = std::to_string(jobID);
  common::Log("Analysis result for job " + id +
              ": Recommendation=" + outcome.verdict->Recommendation +
              ", Score=" + std::to_string(outcome.verdict->ConfidenceScore));
  if (options_.logUsage) {
    common::Log("Usage for job " + id + ": " +
                (outcome.usage.reported > 0 || outcome.reusedFrom
                     ? services::FormatUsage(outcome.usage)
                     : "not reported"));
  }
}

common::Status JobAnalyzer::publishCvAnalysisMessage(const rabbitmq::CvAnalyzeMessage& message) {
  return rmq_->Publish(rabbitmq::kCvAnalysisRoutingKey, rabbitmq::kCvAnalysisExchange,
                       rabbitmq::Marshal(message));
}

std::unique_ptr<JobAnalyzer> NewJobAnalyzer(std::shared_ptr<infrastructure::DB> db,
                                            const infrastructure::Settings& settings) {
  auto jobRepo = repo::NewJobRepository(db);
  auto jobDescriptionRepo = repo::NewJobDescriptionRepository(db);

  std::unique_ptr<rabbitmq::Publisher> rmq;
  // With one posting at a time nothing else runs while a publish waits for
  // a reconnect; with more, the others' chat exchanges would.
  const rabbitmq::ClientOptions broker{.pause = {},
                                       .confirms = settings.reliableAnnounce,
                                       .awaitReconnect = settings.concurrency == 1};
  if (auto client = rabbitmq::NewRabbitMQClient(settings.brokerURL, broker); client) {
    rmq = std::move(*client);
  } else {
    common::Log("Warning: Failed to create RabbitMQ client: " + client.error().message());
    rmq = std::make_unique<rabbitmq::NoBroker>();
  }

  const infrastructure::ChatSettings& chat = settings.chat;
  services::AssessmentOptions assessment{
      .maxRetries = chat.maxRetries,
      .responseFormat = chat.responseFormat,
      .acceptFencedJSON = chat.acceptFencedJSON,
  };
  // A refusal of the account ends every wait of the pass at once.
  auto stop = std::make_shared<services::AccountStop>();
  assessment.stop = stop;
  if (chat.maxRPM > 0) {
    assessment.pacer = std::make_shared<services::RequestPacer>(chat.maxRPM, assessment.waits);
  }
  repo::LedgerOptions ledger{.storeVerdicts = settings.storeVerdicts, .readDescriptions = true};
  std::unique_ptr<repo::AnnouncementStore> outbox;
  if (settings.reliableAnnounce) {
    ledger.announcement = [](std::int64_t jobID) { return rabbitmq::Marshal({.JobID = jobID}); };
    outbox = std::make_unique<repo::AnnouncementRepository>(db);
  }
  return std::make_unique<JobAnalyzer>(
      std::move(jobRepo), std::move(jobDescriptionRepo),
      std::make_unique<services::OpenRouterService>(chat.model, chat.apiKey, chat.baseURL,
                                                    std::move(assessment)),
      std::make_unique<repo::LedgerRepository>(db, std::move(ledger)), std::move(rmq),
      AnalyzerOptions{
          .concurrency = settings.concurrency,
          // Two per database connection: one waits for its answer while
          // the other gets its statement ready.
          .workers = 2 * settings.db.connections,
          .logUsage = chat.logUsage,
          .model = chat.model,
          .digestRequests = settings.storeVerdicts,
          .reuseSeconds = settings.reuseVerdicts.count(),
          .budget = {.maxTokens = settings.maxRunTokens, .maxCost = settings.maxRunCost}},
      std::move(outbox));
}

}  // namespace cron
