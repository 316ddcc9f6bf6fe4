#include "infrastructure/rabbitmq/topology.h"

#include <array>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/rabbitmq/bytes.h"

namespace rabbitmq {
namespace {

constexpr std::int64_t kMessageTTLMillis = 86400000;  // one day
constexpr std::int32_t kMaxRetries = 3;

// The arguments of one source queue; the entries point into `queue`'s text.
class SourceQueueArguments {
 public:
  explicit SourceQueueArguments(std::string_view queue) {
    entries_[0] = entry("x-dead-letter-exchange", AMQP_FIELD_KIND_UTF8);  // 'S'
    entries_[0].value.value.bytes = Bytes(kDeadLetterExchange);
    entries_[1] = entry("x-dead-letter-routing-key", AMQP_FIELD_KIND_UTF8);
    entries_[1].value.value.bytes = Bytes(queue);
    entries_[2] = entry("x-message-ttl", AMQP_FIELD_KIND_I64);  // 'l'
    entries_[2].value.value.i64 = kMessageTTLMillis;
    entries_[3] = entry("x-max-retries", AMQP_FIELD_KIND_I32);  // 'I'
    entries_[3].value.value.i32 = kMaxRetries;
  }
  SourceQueueArguments(const SourceQueueArguments&) = delete;
  SourceQueueArguments& operator=(const SourceQueueArguments&) = delete;

  amqp_table_t table() { return {static_cast<int>(entries_.size()), entries_.data()}; }

 private:
  static amqp_table_entry_t entry(const char* key, amqp_field_value_kind_t kind) {
    amqp_table_entry_t e{};
    e.key = amqp_cstring_bytes(key);
    e.value.kind = static_cast<std::uint8_t>(kind);
    return e;
  }

  std::array<amqp_table_entry_t, 4> entries_;
};

// Declarations in the order they are made, each with the words its failure
// is reported with. Passive and no-wait are always false. Names are copied;
// argument tables are not, so what they point at must outlive the list's
// use.
class Declarations {
 public:
  Declarations() = default;
  Declarations(const Declarations&) = delete;
  Declarations& operator=(const Declarations&) = delete;

  // exchange.declare, not internal.
  void exchange(std::string_view name, std::string_view type, bool durable, bool autoDelete,
                const amqp_table_t& arguments, std::string context) {
    amqp_exchange_declare_t& m = exchanges_.emplace_back();
    m.exchange = keep(name);
    m.type = keep(type);
    m.durable = durable;
    m.auto_delete = autoDelete;
    m.arguments = arguments;
    add({AMQP_EXCHANGE_DECLARE_METHOD, &m, AMQP_EXCHANGE_DECLARE_OK_METHOD}, std::move(context));
  }

  // queue.declare.
  void queue(std::string_view name, bool durable, bool exclusive, bool autoDelete,
             const amqp_table_t& arguments, std::string context) {
    amqp_queue_declare_t& m = queues_.emplace_back();
    m.queue = keep(name);
    m.durable = durable;
    m.exclusive = exclusive;
    m.auto_delete = autoDelete;
    m.arguments = arguments;
    add({AMQP_QUEUE_DECLARE_METHOD, &m, AMQP_QUEUE_DECLARE_OK_METHOD}, std::move(context));
  }

  // queue.bind with an empty argument table.
  void bind(std::string_view queue, std::string_view routingKey, std::string_view exchange,
            std::string context) {
    amqp_queue_bind_t& m = binds_.emplace_back();
    m.queue = keep(queue);
    m.exchange = keep(exchange);
    m.routing_key = keep(routingKey);
    m.arguments = amqp_empty_table;
    add({AMQP_QUEUE_BIND_METHOD, &m, AMQP_QUEUE_BIND_OK_METHOD}, std::move(context));
  }

  // Makes the declarations one by one, each after the broker's reply to the
  // one before (see Connection::CallAll). The first that fails ends the
  // list, with its words put in front of the broker's, as in "<context>:
  // Exception (406) Reason: ...".
  common::Status declare(Connection& conn, amqp_channel_t channel) const {
    auto done = conn.CallAll(channel, requests_);
    if (!done) {
      return common::Fail(common::Error::Wrap(contexts_[done.error().index], done.error().error));
    }
    return {};
  }

 private:
  amqp_bytes_t keep(std::string_view text) { return Bytes(texts_.emplace_back(text)); }

  void add(Connection::Request request, std::string context) {
    requests_.push_back(request);
    contexts_.push_back(std::move(context));
  }

  // Deques, so that what the requests point at never moves.
  std::deque<std::string> texts_;
  std::deque<amqp_exchange_declare_t> exchanges_;
  std::deque<amqp_queue_declare_t> queues_;
  std::deque<amqp_queue_bind_t> binds_;
  std::vector<Connection::Request> requests_;
  std::vector<std::string> contexts_;
};

// Adds a source queue's four steps: its dead-letter queue and binding, then
// the queue itself with `arguments` and its binding.
void addPair(Declarations& steps, std::string_view queue, const amqp_table_t& arguments) {
  const std::string name(queue);
  const std::string dlq = DeadLetterQueueName(queue);
  steps.queue(dlq, true, false, false, amqp_empty_table,
              "error declaring dead letter queue " + dlq);
  steps.bind(dlq, name, kDeadLetterExchange, "error binding dead letter queue " + dlq);
  steps.queue(name, true, false, false, arguments, "error declaring queue " + name);
  steps.bind(name, name, kScraperExchange, "error binding queue " + name);
}

}  // namespace

common::Status setupInfrastructure(Connection& conn, amqp_channel_t channel) {
  // The argument tables point into these, which outlive the steps.
  std::deque<SourceQueueArguments> arguments;
  Declarations steps;
  steps.exchange(kDeadLetterExchange, "direct", true, false, amqp_empty_table,
                 "error declaring dead letter exchange");
  steps.exchange(kScraperExchange, "topic", true, false, amqp_empty_table,
                 "error declaring exchange");
  for (std::string_view queue : kSourceQueues) {
    addPair(steps, queue, arguments.emplace_back(queue).table());
  }
  return steps.declare(conn, channel);
}

std::vector<Entity> TopologyEntities() {
  std::vector<Entity> entities = {{std::string(kDeadLetterExchange), true},
                                  {std::string(kScraperExchange), true}};
  for (std::string_view queue : kSourceQueues) {
    entities.push_back({std::string(queue), false});
    entities.push_back({DeadLetterQueueName(queue), false});
  }
  return entities;
}

common::Result<bool> Exists(Connection& conn, amqp_channel_t channel, const Entity& entity) {
  const std::string_view name = entity.name;
  if (auto s = conn.OpenChannel(channel); !s) {
    return common::Fail(common::Error::Wrap("error creating channel", s.error()));
  }
  amqp_exchange_declare_t exchangeArgs{};
  exchangeArgs.exchange = Bytes(name);
  exchangeArgs.passive = 1;
  exchangeArgs.arguments = amqp_empty_table;
  amqp_queue_declare_t queueArgs{};
  queueArgs.queue = Bytes(name);
  queueArgs.passive = 1;
  queueArgs.arguments = amqp_empty_table;
  const Connection::Request request =
      entity.exchange ? Connection::Request{AMQP_EXCHANGE_DECLARE_METHOD, &exchangeArgs,
                                            AMQP_EXCHANGE_DECLARE_OK_METHOD}
                      : Connection::Request{AMQP_QUEUE_DECLARE_METHOD, &queueArgs,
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

}  // namespace rabbitmq
