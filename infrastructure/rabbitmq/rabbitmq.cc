#include "infrastructure/rabbitmq/rabbitmq.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/log.h"
#include "infrastructure/rabbitmq/bytes.h"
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
// delivery mode 2 (persistent) and `timestamp` in whole seconds (property
// flags 0x9040), and the message id when one is given. `messageId` must
// outlive the result.
amqp_basic_properties_t messageProperties(std::chrono::system_clock::time_point timestamp,
                                          std::string_view messageId = {}) {
  amqp_basic_properties_t p{};
  p._flags =
      AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_TIMESTAMP_FLAG;
  p.content_type = amqp_cstring_bytes("application/json");
  p.delivery_mode = 2;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(timestamp.time_since_epoch());
  p.timestamp = static_cast<uint64_t>(seconds.count());
  if (!messageId.empty()) {
    p._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    p.message_id = Bytes(messageId);
  }
  return p;
}

void logPublishing(std::string_view exchange, std::string_view routingKey, std::string_view data) {
  common::Log("Publishing to exchange=" + std::string(exchange) +
              ", routingKey=" + std::string(routingKey) + ", data=" + std::string(data));
}

// Closes the channel unless it is closed already, then the connection.
void closeAll(Connection& conn) {
  conn.CloseChannel(kChannel);
  conn.Close();
}

// A connection with its channel open (in confirm mode when asked) and the
// topology declared; on error everything opened was closed.
common::Result<std::shared_ptr<Connection>> connect(const std::string& url,
                                                    const ClientOptions& options) {
  auto dialed = DialWithRetries(url, options.pause);
  if (!dialed) return common::Fail(dialed.error());
  std::shared_ptr<Connection> conn = std::move(*dialed);

  if (auto s = conn->OpenChannel(kChannel); !s) {
    conn->Close();
    return common::Fail(common::Error::Wrap("error creating channel", s.error()));
  }
  if (auto s = setupInfrastructure(*conn, kChannel); !s) {
    closeAll(*conn);
    return common::Fail(common::Error::Wrap("error setting up infrastructure", s.error()));
  }
  if (options.confirms) {
    if (auto s = conn->SelectConfirms(kChannel); !s) {
      closeAll(*conn);
      return common::Fail(common::Error::Wrap("error selecting confirms", s.error()));
    }
  }
  common::Log("Successfully connected to RabbitMQ and set up infrastructure");
  return conn;
}

}  // namespace

common::Status Publisher::PublishConfirmed(std::string_view, std::string_view, std::string_view,
                                           std::string_view) {
  return common::Fail("this publisher has no confirms");
}

struct RabbitMQClient::Impl {
  std::string url;
  ClientOptions options;
  std::mutex mu;  // guards what follows
  std::shared_ptr<Connection> conn;
  // Why connecting again failed; nothing is tried after that.
  std::optional<common::Error> down;
  long earlierBlocked = 0;  // counted on connections replaced since

  std::shared_ptr<Connection> current() {
    std::lock_guard lock(mu);
    return conn;
  }

  // The connection to publish on, connected again first when it or its
  // channel is gone. Holding the lock meanwhile makes the other publishers
  // wait for the new connection rather than open their own.
  common::Result<std::shared_ptr<Connection>> ready() {
    std::lock_guard lock(mu);
    if (down) return common::Fail(*down);
    if (conn->Usable(kChannel)) return conn;
    common::Log("The connection to RabbitMQ is gone; connecting again");
    auto fresh = connect(url, options);
    if (!fresh) {
      down = common::Error::Wrap("error reconnecting to RabbitMQ", fresh.error());
      return common::Fail(*down);
    }
    earlierBlocked += conn->BlockedCount();
    conn = std::move(*fresh);
    return conn;
  }
};

RabbitMQClient::RabbitMQClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the connection's background task and drops the socket. A ready
// client is never closed, so no connection.close goes out from here.
RabbitMQClient::~RabbitMQClient() = default;

common::Status RabbitMQClient::Publish(std::string_view routingKey, std::string_view exchange,
                                       std::string_view data) {
  logPublishing(exchange, routingKey, data);
  const std::shared_ptr<Connection> conn = impl_->current();
  common::Status sent =
      conn ? conn->Publish(kChannel, exchange, routingKey,
                           messageProperties(std::chrono::system_clock::now()), data)
           : common::Status(common::Fail(NotOpen()));
  if (!sent) {
    common::Log("Error publishing: " + sent.error().message());
    return common::Fail(common::Error::Wrap("error publishing message", sent.error()));
  }
  return {};
}

common::Status RabbitMQClient::PublishConfirmed(std::string_view routingKey,
                                                std::string_view exchange, std::string_view data,
                                                std::string_view messageId) {
  logPublishing(exchange, routingKey, data);
  if (!impl_->options.confirms)
    return Publisher::PublishConfirmed(routingKey, exchange, data, messageId);
  auto conn = impl_->ready();
  if (!conn) return common::Fail(conn.error());
  auto tag = (*conn)->PublishConfirmed(
      kChannel, exchange, routingKey,
      messageProperties(std::chrono::system_clock::now(), messageId), data);
  if (!tag) return common::Fail(tag.error());
  return (*conn)->AwaitConfirm(*tag, Connection::Clock::now() + impl_->options.confirmTimeout);
}

bool RabbitMQClient::Confirms() const { return impl_->options.confirms; }

long RabbitMQClient::BlockedCount() {
  std::lock_guard lock(impl_->mu);
  return impl_->earlierBlocked + (impl_->conn ? impl_->conn->BlockedCount() : 0);
}

void RabbitMQClient::Close() {
  if (auto conn = impl_->current()) closeAll(*conn);
}

common::Result<std::unique_ptr<RabbitMQClient>> NewRabbitMQClient(const std::string& url,
                                                                  ClientOptions options) {
  if (!options.pause) {
    options.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
  auto conn = connect(url, options);
  if (!conn) return common::Fail(conn.error());
  auto impl = std::make_unique<RabbitMQClient::Impl>();
  impl->url = url;
  impl->options = std::move(options);
  impl->conn = std::move(*conn);
  return std::make_unique<RabbitMQClient>(std::move(impl));
}

}  // namespace rabbitmq
