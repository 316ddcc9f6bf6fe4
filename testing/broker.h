#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_TEST_BROKER_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_TEST_BROKER_H_

// Test support for the throwaway RabbitMQ node that scripts/test-rabbitmq
// starts: its address, rabbitmqctl, scratch virtual hosts, a consumer of the
// tests' own, the log and the environment.

#include <amqp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rabbitmq::testing_support {

// A RabbitMQ node of the test's own, started with `script start` (the path
// of scripts/test-rabbitmq), for faults that must not reach the shared
// node; stopped and removed when the object goes. Fails the test when the
// node doesn't come up.
class OwnNode {
 public:
  explicit OwnNode(const std::string& script);
  ~OwnNode();
  OwnNode(const OwnNode&) = delete;
  OwnNode& operator=(const OwnNode&) = delete;

  // amqp://guest:guest@127.0.0.1:<port>/, or empty when the start failed.
  const std::string& url() const { return url_; }

  // Stops the node and removes its folder; its connections end.
  void Stop();

 private:
  std::string script_;
  std::string dir_;  // the node's folder; empty once stopped
  std::string url_;
};

// Fails the test (not skips it) when the node's variables are missing.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // amqp://guest:guest@127.0.0.1:<port>/<vhost>, plus `query` when given.
  std::string URL(const std::string& vhost = "", const std::string& query = "") const;

  std::string port_;
};

// The value of an environment variable the test node's script exports; fails
// the test when it is missing.
std::string RequireEnv(const char* name);

// Runs rabbitmqctl against the test node; returns its output, and fails the
// test when it exits non-zero.
std::string Ctl(const std::string& args);

// A virtual host of one test, open to guest; deleted at the end.
class ScratchVhost {
 public:
  explicit ScratchVhost(const std::string& tag);
  ~ScratchVhost();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines();
  // Lines with the leading date and time cut off.
  std::vector<std::string> Messages();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What a consumer saw of one message.
struct Received {
  amqp_flags_t flags = 0;
  std::string contentType;
  int deliveryMode = 0;
  std::uint64_t timestamp = 0;
  std::string exchange;
  std::string routingKey;
  std::string body;
};

// A plain rabbitmq-c connection as guest, used to look at what reached the
// broker and to prepare broker state.
class Consumer {
 public:
  explicit Consumer(const std::string& port, const std::string& vhost = "/");
  ~Consumer();

  // A fresh exclusive queue bound to `exchange` under `routingKey`.
  std::string BindTemporaryQueue(const std::string& exchange, const std::string& routingKey);
  // Declares a durable queue with no arguments.
  void DeclarePlainQueue(const std::string& name);
  // The next message of `queue`, waiting up to `wait` for it.
  std::optional<Received> Get(const std::string& queue,
                              std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  amqp_connection_state_t conn_;
};

// A TCP relay between one client and the broker that can go silent, as a
// network that stops delivering would: after Stall() nothing passes in
// either direction, yet both sockets stay open.
class StallingRelay {
 public:
  explicit StallingRelay(int brokerPort);
  ~StallingRelay();

  int port() const { return port_; }
  void Stall() { stalled_ = true; }

 private:
  void Serve(int brokerPort);
  void Pump(int from, int to);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> done_{false};
  std::vector<int> sockets_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace rabbitmq::testing_support

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_TEST_BROKER_H_
