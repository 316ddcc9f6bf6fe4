#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_CHANNEL_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_CHANNEL_H_

#include <amqp.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "infrastructure/rabbitmq/connection.h"

namespace rabbitmq {

// Declarations to send together (see Channel::DeclareAll), each with the
// words its failure is reported with. Names are copied; argument tables are
// not, so what they point at must outlive the batch's use.
class Declarations {
 public:
  Declarations() = default;
  Declarations(const Declarations&) = delete;
  Declarations& operator=(const Declarations&) = delete;

  // exchange.declare, not internal.
  void Exchange(std::string_view name, std::string_view type, bool durable, bool autoDelete,
                const amqp_table_t& arguments, std::string context);
  // queue.declare.
  void Queue(std::string_view name, bool durable, bool exclusive, bool autoDelete,
             const amqp_table_t& arguments, std::string context);
  // queue.bind with an empty argument table.
  void Bind(std::string_view queue, std::string_view routingKey, std::string_view exchange,
            std::string context);

 private:
  friend class Channel;
  amqp_bytes_t Keep(std::string_view text);

  // Deques, so that what the requests point at never moves.
  std::deque<std::string> texts_;
  std::deque<amqp_exchange_declare_t> exchanges_;
  std::deque<amqp_queue_declare_t> queues_;
  std::deque<amqp_queue_bind_t> binds_;
  std::vector<Connection::Request> requests_;
  std::vector<std::string> contexts_;
};

// The one channel the client opens on its connection. Declarations wait for
// the broker's replies; a refusal comes back as
// "Exception (<code>) Reason: <text>". Passive and no-wait are always false.
class Channel {
 public:
  // Opens channel number 1 on `conn`, which must outlive the channel.
  static common::Result<std::unique_ptr<Channel>> Open(Connection& conn);

  // Sends every declaration of the batch back to back and waits for their
  // replies in order: one round trip for the lot. The first declaration
  // that fails ends it, with its words put in front of the broker's, as in
  // "<context>: Exception (406) Reason: ...".
  common::Status DeclareAll(const Declarations& batch);

  // Publishes `body` with mandatory and immediate false and exactly the
  // properties content type "application/json", delivery mode 2 and
  // `timestamp` in whole seconds (property flags 0x9040).
  common::Status Publish(std::string_view exchange, std::string_view routingKey,
                         std::string_view body, std::chrono::system_clock::time_point timestamp);

  // Closes the channel unless it is closed already; the outcome is ignored.
  void Close();

 private:
  static constexpr amqp_channel_t kNumber = 1;
  explicit Channel(Connection& conn) : conn_(conn) {}

  Connection& conn_;
};

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_CHANNEL_H_
