// Placeholder until the AMQP client lands: the broker is never reachable.
#include "infrastructure/rabbitmq/rabbitmq.h"

namespace rabbitmq {

struct RabbitMQClient::Impl {};

RabbitMQClient::RabbitMQClient(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
RabbitMQClient::~RabbitMQClient() = default;

common::Status RabbitMQClient::Publish(std::string_view, std::string_view,
                                       std::string_view) {
  return common::Fail("no broker client built in");
}

void RabbitMQClient::Close() {}

common::Result<std::unique_ptr<RabbitMQClient>> NewRabbitMQClient(Pause) {
  return common::Fail("no broker client built in");
}

}  // namespace rabbitmq
