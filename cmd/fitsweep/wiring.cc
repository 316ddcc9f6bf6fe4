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

// How the chat settings ask every model to be asked.
services::AssessmentOptions assessmentOptions(const infrastructure::ChatSettings& chat) {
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
  return assessment;
}

// The shadow models of `settings`, asked as the primary one is and sharing
// its request pacer (`primary`'s), each with a stop of its own: a refusal
// of a shadow's account turns off that shadow alone.
std::unique_ptr<cron::Shadows> newShadows(std::shared_ptr<infrastructure::DB> db,
                                          const infrastructure::Settings& settings,
                                          const services::AssessmentOptions& primary,
                                          repo::PostingLedger* ledger) {
  if (settings.shadowModels.empty()) return cron::NewNoShadows();
  std::vector<cron::ShadowModel> models;
  for (const std::string& model : settings.shadowModels) {
    services::AssessmentOptions options = primary;
    options.stop = std::make_shared<services::AccountStop>();
    models.push_back({model, std::make_unique<services::OpenRouterService>(
                                 model, settings.chat.apiKey, settings.chat.baseURL, options)});
  }
  return cron::NewShadows(
      std::move(models), std::make_shared<repo::AssessmentRepository>(db), ledger,
      {.logUsage = settings.chat.logUsage, .reuseSeconds = settings.reuseVerdicts.count()});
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
  const services::AssessmentOptions assessment = assessmentOptions(settings.chat);
  cron::AnalyzerParts parts{
      .jobs = repo::NewJobRepository(db),
      .descriptions = repo::NewJobDescriptionRepository(db),
      .assessor = std::make_unique<services::OpenRouterService>(
          settings.chat.model, settings.chat.apiKey, settings.chat.baseURL, assessment),
      .ledger = std::make_unique<repo::LedgerRepository>(db, std::move(ledgerOptions)),
      .announcer = settings.reliableAnnounce
                       ? cron::NewOutboxAnnouncer(
                             newBroker(settings),
                             std::make_unique<repo::AnnouncementRepository>(db))
                       : cron::NewDirectAnnouncer(newBroker(settings)),
      .reuse = nullptr,
      .shadows = nullptr,
  };
  // Request digests are kept only with stored assessments, so a pass that
  // keeps no rows doesn't build each body twice; reuse needs the store
  // (the settings refuse it otherwise).
  const std::int64_t reuseSeconds = settings.reuseVerdicts.count();
  parts.reuse = reuseSeconds > 0
                    ? cron::NewStoredReuse(parts.assessor.get(), parts.ledger.get(), reuseSeconds)
                    : cron::NewNoReuse(parts.assessor.get(), settings.storeVerdicts);
  parts.shadows = newShadows(db, settings, assessment, parts.ledger.get());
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
