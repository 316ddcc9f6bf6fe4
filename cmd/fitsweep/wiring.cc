#include "cmd/fitsweep/wiring.h"

#include <string>

#include "common/log.h"
#include "infrastructure/rabbitmq/message.h"
#include "infrastructure/rabbitmq/rabbitmq.h"
#include "internal/repo/announcement.h"
#include "internal/repo/assessment.h"
#include "internal/repo/job-description.h"
#include "internal/repo/job.h"
#include "internal/repo/posting_ledger.h"
#include "internal/services/openrouter.h"

namespace fitsweep {

int WorkersFor(const infrastructure::Settings& settings) { return 2 * settings.db.connections; }

common::Status PrepareTables(std::shared_ptr<infrastructure::DB> db,
                             const infrastructure::Settings& settings) {
  if (settings.storeVerdicts) {
    if (auto s = repo::AssessmentRepository(db).EnsureTable(settings.reuseVerdicts.count() > 0);
        !s) {
      return common::Fail(common::Error::Wrap("Error preparing the assessments table", s.error()));
    }
  }
  if (settings.reliableAnnounce) {
    if (auto s = repo::AnnouncementRepository(db).EnsureTable(); !s) {
      return common::Fail(
          common::Error::Wrap("Error preparing the announcements table", s.error()));
    }
  }
  return {};
}

namespace {

// The broker client, with confirms for reliable announcements; a run
// without a broker when it can't be made.
std::unique_ptr<rabbitmq::Publisher> newBroker(const infrastructure::Settings& settings) {
  // With one posting at a time nothing else runs while a publish waits for
  // a reconnect; with more, the others' chat exchanges would.
  const rabbitmq::ClientOptions options{.pause = {},
                                        .confirms = settings.reliableAnnounce,
                                        .awaitReconnect = settings.concurrency == 1};
  auto client = rabbitmq::NewRabbitMQClient(settings.brokerURL, options);
  if (client) return std::move(*client);
  common::Log("Warning: Failed to create RabbitMQ client: " + client.error().message());
  return std::make_unique<rabbitmq::NoBroker>();
}

// The chat service's client, as the chat settings ask.
std::unique_ptr<services::FitAssessment> newAssessor(const infrastructure::ChatSettings& chat) {
  services::AssessmentOptions assessment{
      .maxRetries = chat.maxRetries,
      .responseFormat = chat.responseFormat,
      .acceptFencedJSON = chat.acceptFencedJSON,
  };
  // A refusal of the account ends every wait of the pass at once.
  assessment.stop = std::make_shared<services::AccountStop>();
  if (chat.maxRPM > 0) {
    assessment.pacer = std::make_shared<services::RequestPacer>(chat.maxRPM, assessment.waits);
  }
  return std::make_unique<services::OpenRouterService>(chat.model, chat.apiKey, chat.baseURL,
                                                       std::move(assessment));
}

}  // namespace

std::unique_ptr<cron::JobAnalyzer> NewJobAnalyzer(std::shared_ptr<infrastructure::DB> db,
                                                  const infrastructure::Settings& settings) {
  repo::LedgerOptions ledgerOptions{.storeVerdicts = settings.storeVerdicts,
                                    .readDescriptions = true};
  if (settings.reliableAnnounce) {
    ledgerOptions.announcement = [](std::int64_t jobID) {
      return rabbitmq::Marshal({.JobID = jobID});
    };
  }
  cron::AnalyzerParts parts{
      .jobs = repo::NewJobRepository(db),
      .descriptions = repo::NewJobDescriptionRepository(db),
      .assessor = newAssessor(settings.chat),
      .ledger = std::make_unique<repo::LedgerRepository>(db, std::move(ledgerOptions)),
      .announcer = settings.reliableAnnounce
                       ? cron::NewOutboxAnnouncer(
                             newBroker(settings),
                             std::make_unique<repo::AnnouncementRepository>(db))
                       : cron::NewDirectAnnouncer(newBroker(settings)),
      .reuse = nullptr,
  };
  // Request digests are kept only with stored assessments, so a pass that
  // keeps no rows doesn't build each body twice; reuse needs the store
  // (the settings refuse it otherwise).
  const std::int64_t reuseSeconds = settings.reuseVerdicts.count();
  parts.reuse = reuseSeconds > 0
                    ? cron::NewStoredReuse(parts.assessor.get(), parts.ledger.get(), reuseSeconds)
                    : cron::NewNoReuse(parts.assessor.get(), settings.storeVerdicts);
  return std::make_unique<cron::JobAnalyzer>(
      std::move(parts),
      cron::AnalyzerOptions{
          .concurrency = settings.concurrency,
          .workers = WorkersFor(settings),
          .logUsage = settings.chat.logUsage,
          .model = settings.chat.model,
          .budget = {.maxTokens = settings.maxRunTokens, .maxCost = settings.maxRunCost}});
}

}  // namespace fitsweep
