#ifndef FITSWEEP_TESTING_CONSUMER_H_
#define FITSWEEP_TESTING_CONSUMER_H_

// A plain rabbitmq-c client that binds queues and takes messages from them:
// the tests look with it at what reached the broker, and the demo's
// cv-queue tool is built on it.

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace fitsweep_testing {

// One message taken from a queue, with the properties that were set.
struct Received {
  std::string exchange;
  std::string routingKey;
  std::string body;
  std::uint32_t flags = 0;  // which basic properties were set
  std::string contentType;
  int deliveryMode = 0;
  std::uint64_t timestamp = 0;
  std::string messageId;
};

class Consumer {
 public:
  // Logs in to the broker at `url`, an amqp:// URL with an account; its
  // path names the virtual host, and no path or "/" the default one, "/".
  static common::Result<std::unique_ptr<Consumer>> Connect(const std::string& url);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Declares `exchange` as a durable topic exchange, as the command does,
  // so that either may come first, and binds a queue to it under
  // `routingKey`: without a `name` a fresh exclusive queue named by the
  // broker, gone with the connection; with one the durable queue `name`,
  // which outlives it. Returns the queue's name.
  common::Result<std::string> BindQueue(const std::string& exchange, const std::string& routingKey,
                                        const std::string& name = "");

  // Declares a durable queue `name` with no arguments.
  common::Status DeclarePlainQueue(const std::string& name);

  // The next message of `queue`, waiting up to `wait` for one; nullopt
  // when none came.
  common::Result<std::optional<Received>> Get(
      const std::string& queue, std::chrono::milliseconds wait = std::chrono::seconds(5));

  // Every message in `queue` now, in order.
  common::Result<std::vector<Received>> Drain(const std::string& queue);

 private:
  explicit Consumer(amqp_connection_state_t conn) : conn_(conn) {}
  // Fails with "<what> failed" unless the last call's reply was normal.
  common::Status Check(const char* what);

  amqp_connection_state_t conn_;
  bool open_ = false;  // logged in with channel 1 open
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_CONSUMER_H_
