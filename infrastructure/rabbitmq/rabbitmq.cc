#include "infrastructure/rabbitmq/rabbitmq.h"

#include <chrono>
#include <string>
#include <thread>

#include "common/log.h"
#include "infrastructure/rabbitmq/connection.h"
#include "infrastructure/rabbitmq/exception.h"
#include "infrastructure/rabbitmq/topology.h"
#include "infrastructure/rabbitmq/url.h"

namespace rabbitmq {
namespace {

constexpr int kAttempts = 5;
// The one channel the client opens on its connection.
constexpr amqp_channel_t kChannel = 1;
constexpr std::chrono::seconds kRetryPause{5};

common::Result<std::unique_ptr<Connection>> Dial(const std::string& url) {
  auto uri = ParseURI(url);
  if (!uri) return common::Fail(uri.error());
  return Connection::Open(*uri);
}

// Up to five attempts, each failure logged and followed by the pause.
common::Result<std::unique_ptr<Connection>> DialWithRetries(const std::string& url,
                                                            const Pause& pause) {
  std::string last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto conn = Dial(url);
    if (conn) return conn;
    last = conn.error().message();
    common::Log("Failed to connect to RabbitMQ (attempt " + std::to_string(attempt) + "/" +
                std::to_string(kAttempts) + "): " + last);
    pause(kRetryPause);
  }
  return common::Fail("error connecting to RabbitMQ after 5 attempts: " + last);
}

// The properties of every message: content type "application/json",
// delivery mode 2 (persistent) and `timestamp` in whole seconds, nothing
// else (property flags 0x9040).
amqp_basic_properties_t messageProperties(std::chrono::system_clock::time_point timestamp) {
  amqp_basic_properties_t p{};
  p._flags =
      AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_TIMESTAMP_FLAG;
  p.content_type = amqp_cstring_bytes("application/json");
  p.delivery_mode = 2;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(timestamp.time_since_epoch());
  p.timestamp = static_cast<uint64_t>(seconds.count());
  return p;
}

}  // namespace

struct RabbitMQClient::Impl {
  std::unique_ptr<Connection> conn;

  // Closes the channel unless it is closed already, then the connection.
  void close() {
    if (!conn) return;
    conn->CloseChannel(kChannel);
    conn->Close();
  }
};

RabbitMQClient::RabbitMQClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the connection's background task and drops the socket. A ready
// client is never closed, so no connection.close goes out from here.
RabbitMQClient::~RabbitMQClient() = default;

common::Status RabbitMQClient::Publish(std::string_view routingKey, std::string_view exchange,
                                       std::string_view data) {
  common::Log("Publishing to exchange=" + std::string(exchange) +
              ", routingKey=" + std::string(routingKey) + ", data=" + std::string(data));
  common::Status sent =
      impl_->conn ? impl_->conn->Publish(kChannel, exchange, routingKey,
                                         messageProperties(std::chrono::system_clock::now()), data)
                  : common::Status(common::Fail(NotOpen()));
  if (!sent) {
    common::Log("Error publishing: " + sent.error().message());
    return common::Fail(common::Error::Wrap("error publishing message", sent.error()));
  }
  return {};
}

void RabbitMQClient::Close() { impl_->close(); }

common::Result<std::unique_ptr<RabbitMQClient>> NewRabbitMQClient(const std::string& url,
                                                                  Pause pause) {
  if (!pause) pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto impl = std::make_unique<RabbitMQClient::Impl>();

  auto conn = DialWithRetries(url, pause);
  if (!conn) return common::Fail(conn.error());
  impl->conn = std::move(*conn);

  if (auto s = impl->conn->OpenChannel(kChannel); !s) {
    impl->conn->Close();
    return common::Fail(common::Error::Wrap("error creating channel", s.error()));
  }

  if (auto s = setupInfrastructure(*impl->conn, kChannel); !s) {
    impl->close();
    return common::Fail(common::Error::Wrap("error setting up infrastructure", s.error()));
  }
  common::Log("Successfully connected to RabbitMQ and set up infrastructure");
  return std::make_unique<RabbitMQClient>(std::move(impl));
}

}  // namespace rabbitmq
