// The broker part of the dry check. It asks for each of the topology's
// names with a passive declaration, which creates nothing, then declares the
// topology as every run does: only that shows whether the account may.
#include <amqp.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/fitsweep/check.h"
#include "common/quote.h"
#include "infrastructure/rabbitmq/bytes.h"
#include "infrastructure/rabbitmq/connection.h"
#include "infrastructure/rabbitmq/topology.h"
#include "infrastructure/rabbitmq/url.h"

namespace fitsweep {
namespace {

// Whether the exchange or queue `name` exists, asked on a channel of its
// own: the broker closes the channel (404) when it doesn't.
common::Result<bool> exists(rabbitmq::Connection& conn, amqp_channel_t channel,
                            std::string_view name, bool exchange) {
  if (auto s = conn.OpenChannel(channel); !s) {
    return common::Fail(common::Error::Wrap("error creating channel", s.error()));
  }
  amqp_exchange_declare_t exchangeArgs{};
  exchangeArgs.exchange = rabbitmq::Bytes(name);
  exchangeArgs.passive = 1;
  exchangeArgs.arguments = amqp_empty_table;
  amqp_queue_declare_t queueArgs{};
  queueArgs.queue = rabbitmq::Bytes(name);
  queueArgs.passive = 1;
  queueArgs.arguments = amqp_empty_table;
  const rabbitmq::Connection::Request request =
      exchange ? rabbitmq::Connection::Request{AMQP_EXCHANGE_DECLARE_METHOD, &exchangeArgs,
                                               AMQP_EXCHANGE_DECLARE_OK_METHOD}
               : rabbitmq::Connection::Request{AMQP_QUEUE_DECLARE_METHOD, &queueArgs,
                                               AMQP_QUEUE_DECLARE_OK_METHOD};
  auto found = conn.CallAll(channel, {&request, 1});
  if (found) {
    conn.CloseChannel(channel);
    return true;
  }
  const common::Error& why = found.error().error;
  if (why.code() == common::ErrorCode::kNotFound) return false;
  return common::Fail(common::Error::Wrap("checking " + std::string(name), why));
}

}  // namespace

CheckResult CheckBroker(const std::string& url) {
  auto uri = rabbitmq::ParseURI(url);
  if (!uri) return {false, "broker", "RABBITMQ_URL: " + uri.error().message()};
  // Where it connects, without the password.
  const std::string where = (uri->username.empty() ? "" : uri->username + "@") + uri->host + ":" +
                            std::to_string(uri->port) + " vhost " + common::Quote(uri->vhost);
  auto fail = [&](const std::string& why) {
    return CheckResult{false, "broker", where + ": " + why};
  };

  auto conn = rabbitmq::Connection::Open(*uri);
  if (!conn) return fail(conn.error().message());

  struct Entity {
    std::string name;
    bool exchange;
  };
  std::vector<Entity> entities = {{std::string(rabbitmq::kDeadLetterExchange), true},
                                  {std::string(rabbitmq::kScraperExchange), true}};
  for (std::string_view queue : rabbitmq::kSourceQueues) {
    entities.push_back({std::string(queue), false});
    entities.push_back({rabbitmq::DeadLetterQueueName(queue), false});
  }

  std::vector<std::string> missing;
  amqp_channel_t channel = 0;
  for (const Entity& e : entities) {
    auto found = exists(**conn, ++channel, e.name, e.exchange);
    if (!found) {
      (*conn)->Close();
      return fail(found.error().message());
    }
    if (!*found) missing.push_back(e.name);
  }
  std::string list;
  for (const std::string& name : missing) list += (list.empty() ? "" : ", ") + name;
  const std::string found = missing.empty() ? "both exchanges and all 10 queues exist"
                            : missing.size() == entities.size()
                                ? "none of the exchanges and queues existed"
                                : "missing " + list;

  // A run declares everything, present or not; refused rights or other
  // arguments fail it there.
  common::Status declared = (*conn)->OpenChannel(++channel);
  if (declared) declared = rabbitmq::setupInfrastructure(**conn, channel);
  (*conn)->Close();
  if (!declared) {
    return fail(found + ", and declaring them as a run does failed: " + declared.error().message());
  }
  if (missing.empty()) return {true, "broker", where + ": " + found};
  return {true, "broker", where + ": " + found + "; declared as every run does"};
}

}  // namespace fitsweep
