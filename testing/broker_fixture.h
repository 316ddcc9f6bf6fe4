#ifndef FITSWEEP_TESTING_BROKER_FIXTURE_H_
#define FITSWEEP_TESTING_BROKER_FIXTURE_H_

// The fixture of the tests against the shared RabbitMQ node.

#include <gtest/gtest.h>

#include <string>

#include "testing/env.h"

namespace fitsweep_testing {

// Fails the test (not skips it) when the node's variables are missing.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = RequiredEnv("FITSWEEP_TEST_AMQP_PORT");
    ASSERT_TRUE(port) << port.error().message();
    auto ctl = RequiredEnv("FITSWEEP_TEST_RABBITMQCTL");
    ASSERT_TRUE(ctl) << ctl.error().message();
    port_ = *port;
  }

  // amqp://guest:guest@127.0.0.1:<port>/<vhost>, plus `query` when given.
  std::string URL(const std::string& vhost = "", const std::string& query = "") const {
    std::string url = "amqp://guest:guest@127.0.0.1:" + port_ + "/" + vhost;
    if (!query.empty()) url += "?" + query;
    return url;
  }

  std::string port_;
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_BROKER_FIXTURE_H_
