#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_CHANNEL_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_CHANNEL_H_

#include <amqp.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "infrastructure/rabbitmq/connection.h"

namespace rabbitmq {

// The one channel the client opens on its connection. Declarations wait for
// the broker's reply; a refusal comes back as
// "Exception (<code>) Reason: <text>". Passive and no-wait are always false.
class Channel {
 public:
  // Opens channel number 1 on `conn`, which must outlive the channel.
  static common::Result<std::unique_ptr<Channel>> Open(Connection& conn);

  // exchange.declare, not internal.
  common::Status DeclareExchange(std::string_view name, std::string_view type,
                                 bool durable, bool autoDelete,
                                 const amqp_table_t& arguments);

  // queue.declare; the counts of the reply are not needed.
  common::Status DeclareQueue(std::string_view name, bool durable,
                              bool exclusive, bool autoDelete,
                              const amqp_table_t& arguments);

  // queue.bind with an empty argument table.
  common::Status BindQueue(std::string_view queue, std::string_view routingKey,
                           std::string_view exchange);

  // Publishes `body` with mandatory and immediate false and exactly the
  // properties content type "application/json", delivery mode 2 and
  // `timestamp` in whole seconds (property flags 0x9040).
  common::Status Publish(std::string_view exchange, std::string_view routingKey,
                         std::string_view body,
                         std::chrono::system_clock::time_point timestamp);

  // Closes the channel unless it is closed already; the outcome is ignored.
  void Close();

 private:
  static constexpr amqp_channel_t kNumber = 1;
  explicit Channel(Connection& conn) : conn_(conn) {}

  Connection& conn_;
};

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_CHANNEL_H_
