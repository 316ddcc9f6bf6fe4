#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_TOPOLOGY_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_TOPOLOGY_H_

#include <amqp.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "infrastructure/rabbitmq/connection.h"
#include "infrastructure/rabbitmq/exchanges.h"

namespace rabbitmq {

// The source queues; each has a dead-letter queue (DeadLetterQueueName).
inline constexpr std::array<std::string_view, 5> kSourceQueues = {
    "scraper.linkedin", "scraper.indeed", "scraper.bayt", "scraper.tokyodev", "scraper.japandev"};

// The name of the dead-letter queue of the source queue `queue`.
inline std::string DeadLetterQueueName(std::string_view queue) {
  return std::string(queue) + "_dlq";
}

// Declares the pipeline's exchanges and queues on `channel` of `conn`, which
// must be open: the dead-letter exchange "scraper_dlx" (direct) and the
// scrapers' exchange "scraper_exchange" (topic), then for each source queue
// its dead-letter queue "<queue>_dlq" and binding, the queue itself with its
// dead-letter, one-day TTL and retry arguments, and its binding. Everything
// is durable. Each step waits for the broker's reply before the next is
// sent; the first refused step ends the set-up, nothing after it is sent,
// and what was declared before it stays. It returns "error declaring dead
// letter exchange: ...", "error declaring exchange: ...", "error declaring
// dead letter queue <dlq>: ...", "error binding dead letter queue <dlq>:
// ...", "error declaring queue <queue>: ..." or "error binding queue
// <queue>: ...". Declaring again with the same settings changes nothing.
common::Status setupInfrastructure(Connection& conn, amqp_channel_t channel);

// An exchange or a queue of the topology, by name.
struct Entity {
  std::string name;
  bool exchange;  // false: a queue
};

// Every exchange and queue that setupInfrastructure declares: the
// dead-letter exchange and the scrapers' exchange, then each source queue
// followed by its dead-letter queue.
std::vector<Entity> TopologyEntities();

// Whether `entity` exists, asked with a passive declaration, which creates
// nothing, on `channel` of `conn`: it opens the channel first, and closes it
// when the entity exists; when it doesn't, the broker closes the channel
// (404). Errors: "error creating channel: <cause>", "checking <name>:
// <cause>".
common::Result<bool> Exists(Connection& conn, amqp_channel_t channel, const Entity& entity);

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_TOPOLOGY_H_
