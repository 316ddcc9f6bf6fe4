#include "infrastructure/rabbitmq/rabbitmq.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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

// Up to five attempts, each failure logged and followed by the pause; the
// error is of the last failure's kind.
common::Result<std::unique_ptr<Connection>> DialWithRetries(const std::string& url,
                                                            const Pause& pause) {
  common::Error last("");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto conn = Dial(url);
    if (conn) return conn;
    last = conn.error();
    common::Log("Failed to connect to RabbitMQ (attempt " + std::to_string(attempt) + "/" +
                std::to_string(kAttempts) + "): " + last.message());
    pause(kRetryPause);
  }
  return common::Fail(common::Error::Wrap("error connecting to RabbitMQ after 5 attempts", last));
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
  std::mutex mu;                    // guards what follows
  std::condition_variable changed;  // told when a reconnect ends or `stopping` is set
  std::shared_ptr<Connection> conn;
  // Why connecting again failed; nothing is tried after that.
  std::optional<common::Error> down;
  bool reconnecting = false;  // `reconnector` is connecting again
  bool stopping = false;      // the client is going away
  long earlierBlocked = 0;    // counted on connections replaced since
  std::thread reconnector;

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    changed.notify_all();
    if (reconnector.joinable()) reconnector.join();
  }

  std::shared_ptr<Connection> current() {
    std::lock_guard lock(mu);
    return conn;
  }

  // The connection to publish on. When it or its channel is gone, a thread
  // of the client's own connects again; the lock is never held meanwhile,
  // since a reconnect takes up to five attempts and their pauses. Until it
  // is done a caller waits for it with awaitReconnect, and otherwise fails
  // at once: it has other work in flight that the wait would hold up.
  common::Result<std::shared_ptr<Connection>> ready() {
    std::unique_lock lock(mu);
    if (!down && !reconnecting) {
      if (conn->Usable(kChannel)) return conn;
      common::Log("The connection to RabbitMQ is gone; connecting again");
      reconnecting = true;
      // A thread that ran before has ended: it cleared `reconnecting` last.
      if (reconnector.joinable()) reconnector.join();
      reconnector = std::thread([this] { reconnect(); });
    }
    if (reconnecting && !options.awaitReconnect) {
      return common::Fail(common::ErrorCode::kUnavailable,
                          "the connection to RabbitMQ is being opened again");
    }
    changed.wait(lock, [this] { return !reconnecting; });
    if (down) return common::Fail(*down);
    return conn;
  }

  // The reconnector's work: connects as NewRabbitMQClient does, then puts
  // the new connection in place or keeps why it failed.
  void reconnect() {
    ClientOptions retry = options;
    retry.pause = [this](std::chrono::milliseconds d) { pause(d); };
    auto fresh = connect(url, retry);
    std::shared_ptr<Connection> old;
    {
      std::lock_guard lock(mu);
      reconnecting = false;
      if (fresh) {
        earlierBlocked += conn->BlockedCount();
        old = std::exchange(conn, std::move(*fresh));
      } else {
        down = common::Error::Wrap("error reconnecting to RabbitMQ", fresh.error());
      }
    }
    changed.notify_all();
  }

  // The pause between two attempts, cut short when the client goes away.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    if (stopping) return;
    if (options.pause) {
      lock.unlock();
      options.pause(d);
    } else {
      changed.wait_for(lock, d, [this] { return stopping; });
    }
  }
};

RabbitMQClient::RabbitMQClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Waits for a reconnect under way (its pauses are cut short, an attempt
// runs to its bound), then stops the connection's background task and drops
// the socket. A ready client is never closed, so no connection.close goes
// out from here.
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
  // A client keeps `options` as given: without a pause, its reconnects wait
  // in a way that its destruction can cut short.
  ClientOptions first = options;
  if (!first.pause) {
    first.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
  auto conn = connect(url, first);
  if (!conn) return common::Fail(conn.error());
  auto impl = std::make_unique<RabbitMQClient::Impl>();
  impl->url = url;
  impl->options = std::move(options);
  impl->conn = std::move(*conn);
  return std::make_unique<RabbitMQClient>(std::move(impl));
}

}  // namespace rabbitmq
