#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_RABBITMQ_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_RABBITMQ_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// The broker connection and its one channel.
class RabbitMQClient final : public Publisher {
 public:
  struct Impl;  // the AMQP connection, on which the client opens one channel
  explicit RabbitMQClient(std::unique_ptr<Impl> impl);
  ~RabbitMQClient() override;

  common::Status Publish(std::string_view routingKey, std::string_view exchange,
                         std::string_view data) override;

  // Closes the channel, then the connection, ignoring both results.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the broker at `url` (an amqp:// or amqps:// URL, parsed at each
// attempt, so a malformed one fails every attempt) with up to five attempts, pausing 5 seconds
// through `pause` after each failure, opens a channel and declares the pipeline's topology. Returns
// a ready client or an error, never both; on error everything opened was closed.
common::Result<std::unique_ptr<RabbitMQClient>> NewRabbitMQClient(const std::string& url,
                                                                  Pause pause = {});

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_RABBITMQ_H_
