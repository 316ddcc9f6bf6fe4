#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_RABBITMQ_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_RABBITMQ_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace rabbitmq {

// Sends one message to an exchange. The seam through which the job analyzer
// announces assessed postings; tests replace it with a fake.
class Publisher {
 public:
  virtual ~Publisher() = default;

  // Sends `data` unchanged to `exchange` under `routingKey`. Returns once the
  // frames are written; nothing is awaited from the broker.
  virtual common::Status Publish(std::string_view routingKey, std::string_view exchange,
                                 std::string_view data) = 0;

  // Sends `data` as Publish does, with mandatory set and `messageId` as the
  // message id, and waits until the broker confirms it. Fails when the
  // broker refuses or returns it, the connection is lost, the broker blocks
  // publishing or no confirm comes in time; the message may have arrived
  // all the same. Logs only the "Publishing to ..." line. Only a client
  // with confirms supports it.
  virtual common::Status PublishConfirmed(std::string_view routingKey, std::string_view exchange,
                                          std::string_view data, std::string_view messageId);

  // How many times the broker has blocked publishing so far.
  virtual long BlockedCount() { return 0; }

  // Whether PublishConfirmed works.
  virtual bool Confirms() const { return false; }
};

// The Publisher of a run without a broker: sends nothing, logs nothing and
// never fails.
class NoBroker final : public Publisher {
 public:
  common::Status Publish(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
};

// Waits between two connection attempts. Production sleeps; tests shorten it.
using Pause = std::function<void(std::chrono::milliseconds)>;

// How the client connects and publishes.
struct ClientOptions {
  Pause pause;  // between two connection attempts; empty: sleep
  // Confirm mode: the channel is put in it, PublishConfirmed works, and a
  // lost connection or channel is opened again (with the attempts of the
  // start), in the background, once the next PublishConfirmed finds it gone.
  bool confirms = false;
  // Whether a PublishConfirmed that finds the connection gone, or being
  // opened again, waits for that reconnect (bounded by its attempts) and then
  // publishes. Without, it fails at once: for callers with other work in
  // flight that a reconnect must not hold up.
  bool awaitReconnect = true;
  // How long PublishConfirmed waits for the broker's confirm.
  std::chrono::milliseconds confirmTimeout = std::chrono::seconds(30);
};

// The broker connection and its one channel.
class RabbitMQClient final : public Publisher {
 public:
  struct Impl;  // the AMQP connection, on which the client opens one channel
  explicit RabbitMQClient(std::unique_ptr<Impl> impl);
  ~RabbitMQClient() override;

  common::Status Publish(std::string_view routingKey, std::string_view exchange,
                         std::string_view data) override;

  // When the connection or channel is gone, starts connecting again, as
  // NewRabbitMQClient does, on a thread of the client's own. Until that is
  // done, a call waits for it with awaitReconnect, and otherwise fails at
  // once, without sending (kUnavailable, "the connection to RabbitMQ is
  // being opened again"). Once connecting again failed, every later call
  // fails at once with why.
  // Messages of the connection that was lost are not sent again here.
  common::Status PublishConfirmed(std::string_view routingKey, std::string_view exchange,
                                  std::string_view data, std::string_view messageId) override;

  long BlockedCount() override;
  bool Confirms() const override;

  // Closes the channel, then the connection, ignoring both results.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the broker at `url` (an amqp:// or amqps:// URL, parsed at each
// attempt, so a malformed one fails every attempt) with up to five attempts, pausing 5 seconds
// through `pause` after each failure, opens a channel and declares the pipeline's topology, each
// reply awaited at most the URL's connection_timeout. Returns a ready client or an error of the
// failure's kind (the last attempt's after five), never both; on error everything opened was
// closed.
common::Result<std::unique_ptr<RabbitMQClient>> NewRabbitMQClient(const std::string& url,
                                                                  ClientOptions options);

// The same with only the pause given: no confirms.
inline common::Result<std::unique_ptr<RabbitMQClient>> NewRabbitMQClient(const std::string& url,
                                                                         Pause pause = {}) {
  return NewRabbitMQClient(url, ClientOptions{.pause = std::move(pause)});
}

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_RABBITMQ_H_
