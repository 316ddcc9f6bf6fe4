/*
 * Fills rabbitmq-c's structures for publishes and declarations and hands them to the Connection,
 * which does the sending. A batch is filled through Exchange, Queue and Bind, then sent by
 * DeclareAll. Each of those three adds one request and one context, so one index finds both. Order
 * matters: a bind needs its queue and exchange declared before it.
 */
#include "infrastructure/rabbitmq/channel.h"

#include "infrastructure/rabbitmq/bytes.h"

namespace rabbitmq {

common::Result<std::unique_ptr<Channel>> Channel::Open(Connection& conn) {
  if (auto s = conn.OpenChannel(kNumber); !s) return common::Fail(s.error());
  // make_unique can't reach the private constructor.
  return std::unique_ptr<Channel>(new Channel(conn));
}

common::Status Channel::Publish(std::string_view exchange, std::string_view routingKey,
                                std::string_view body,
                                std::chrono::system_clock::time_point timestamp) {
  amqp_basic_properties_t p{};
  // Only properties whose flag is set are sent, so a new field below needs its flag here too.
  p._flags =
      AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_TIMESTAMP_FLAG;
  p.content_type = amqp_cstring_bytes("application/json");
  p.delivery_mode = 2;  // persistent
  // Rounds down: 12.9 s goes out as 12.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(timestamp.time_since_epoch());
  p.timestamp = static_cast<uint64_t>(seconds.count());
  return conn_.Publish(kNumber, exchange, routingKey, p, body);
}

// The result points into the stored copy, so the caller's text may go before the batch is sent.
amqp_bytes_t Declarations::Keep(std::string_view text) { return Bytes(texts_.emplace_back(text)); }

void Declarations::Exchange(std::string_view name, std::string_view type, bool durable,
                            bool autoDelete, const amqp_table_t& arguments, std::string context) {
  // emplace_back() zeroes the struct, which leaves passive, internal and nowait false.
  amqp_exchange_declare_t& m = exchanges_.emplace_back();
  m.exchange = Keep(name);
  m.type = Keep(type);
  m.durable = durable;
  m.auto_delete = autoDelete;
  m.arguments = arguments;
  requests_.push_back({AMQP_EXCHANGE_DECLARE_METHOD, &m, AMQP_EXCHANGE_DECLARE_OK_METHOD});
  contexts_.push_back(std::move(context));
}

void Declarations::Queue(std::string_view name, bool durable, bool exclusive, bool autoDelete,
                         const amqp_table_t& arguments, std::string context) {
  amqp_queue_declare_t& m = queues_.emplace_back();
  m.queue = Keep(name);
  m.durable = durable;
  m.exclusive = exclusive;
  m.auto_delete = autoDelete;
  m.arguments = arguments;
  requests_.push_back({AMQP_QUEUE_DECLARE_METHOD, &m, AMQP_QUEUE_DECLARE_OK_METHOD});
  contexts_.push_back(std::move(context));
}

void Declarations::Bind(std::string_view queue, std::string_view routingKey,
                        std::string_view exchange, std::string context) {
  amqp_queue_bind_t& m = binds_.emplace_back();
  m.queue = Keep(queue);
  m.exchange = Keep(exchange);
  m.routing_key = Keep(routingKey);
  m.arguments = amqp_empty_table;
  requests_.push_back({AMQP_QUEUE_BIND_METHOD, &m, AMQP_QUEUE_BIND_OK_METHOD});
  contexts_.push_back(std::move(context));
}

common::Status Channel::DeclareAll(const Declarations& batch) {
  auto done = conn_.CallAll(kNumber, batch.requests_);
  if (!done) {
    // The index is the failed request's place in the batch: after an exchange and a queue, 2 picks
    // the bind's context.
    return common::Fail(
        common::Error::Wrap(batch.contexts_[done.error().index], done.error().error));
  }
  return {};
}

void Channel::Close() { conn_.CloseChannel(kNumber); }

}  // namespace rabbitmq
