#ifndef FITSWEEP_CMD_FITSWEEP_WIRING_H_
#define FITSWEEP_CMD_FITSWEEP_WIRING_H_

// Where a run is put together: the settings decide, once, which parts the
// pass is made of, and every part that depends on a choice is handed the
// same choice from here.

#include <memory>

#include "common/error.h"
#include "cron/analyze-jobs.h"
#include "infrastructure/config.h"
#include "infrastructure/db.h"

namespace fitsweep {

// How many worker threads serve a pass: two for each database connection
// (one waits for its answer while the other gets its statement ready), never
// more than the postings allowed in flight (the analyzer caps it there).
int WorkersFor(const infrastructure::Settings& settings);

// Creates, or checks, fitsweep's own tables that the settings' features
// keep rows in: job_assessments with FITSWEEP_STORE_VERDICTS (with the
// reuse index when FITSWEEP_REUSE_VERDICTS is set), job_announcements with
// FITSWEEP_RELIABLE_ANNOUNCE. Errors: "Error preparing the assessments
// table: <error>" or "Error preparing the announcements table: <error>".
common::Status PrepareTables(std::shared_ptr<infrastructure::DB> db,
                             const infrastructure::Settings& settings);

// Builds the analyzer of one pass over `db`: both repositories, an
// OpenRouterService for `settings.chat` (with one request pacer for the
// whole pass when a rate limit is set), the ledger (storing assessments with
// `settings.storeVerdicts`), the verdict reuse, and the announcer: with
// `settings.reliableAnnounce` the ledger queues announcements, the broker
// client takes confirms and the outbox announcer sends them; otherwise the
// direct one. The tables are the caller's to prepare (PrepareTables). When
// the broker client fails, the run has none, after the warning "Warning:
// Failed to create RabbitMQ client: <error text>". Never fails.
std::unique_ptr<cron::JobAnalyzer> NewJobAnalyzer(std::shared_ptr<infrastructure::DB> db,
                                                  const infrastructure::Settings& settings);

}  // namespace fitsweep

#endif  // FITSWEEP_CMD_FITSWEEP_WIRING_H_
