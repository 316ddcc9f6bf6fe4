// Publishing with broker confirms, against the throwaway RabbitMQ nodes of
// scripts/test-rabbitmq: acks, returns, a lost connection and a resource
// alarm. Each test works in a virtual host or a node of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/rabbitmq/rabbitmq.h"
#include "testing/broker.h"
#include "testing/broker_fixture.h"
#include "testing/consumer.h"
#include "testing/log_capture.h"
#include "testing/must.h"

namespace rabbitmq {
namespace {

using namespace std::chrono_literals;
using fitsweep_testing::BrokerTest;
using fitsweep_testing::Consumer;
using fitsweep_testing::LogCapture;
using fitsweep_testing::Must;
using fitsweep_testing::OwnNode;
using fitsweep_testing::ScratchVhost;
using testing::Contains;
using testing::Each;
using testing::StartsWith;

constexpr char kExchange[] = "scraper_exchange";
constexpr char kKey[] = "cv.analyze";
constexpr std::string_view kReconnecting = "the connection to RabbitMQ is being opened again";

std::unique_ptr<RabbitMQClient> MustConnect(const std::string& url,
                                            std::chrono::milliseconds confirmTimeout = 30s) {
  auto client = NewRabbitMQClient(url, ClientOptions{.pause = [](std::chrono::milliseconds) {},
                                                     .confirms = true,
                                                     .confirmTimeout = confirmTimeout});
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return client ? std::move(*client) : nullptr;
}

// Waits up to 10 s until the captured log holds `message`.
bool Logged(LogCapture& log, const std::string& message) {
  for (int i = 0; i < 100; ++i) {
    for (const std::string& m : log.Messages()) {
      if (m == message) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class ConfirmsTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    vhost_ = Must(ScratchVhost::Create("confirms"));
    client_ = MustConnect(URL(vhost_->name()));
    ASSERT_NE(client_, nullptr);
    consumer_ = Must(Consumer::Connect(URL(vhost_->name())));
  }

  std::unique_ptr<ScratchVhost> vhost_;
  std::unique_ptr<RabbitMQClient> client_;
  std::unique_ptr<Consumer> consumer_;
};

// Eight publishers at once, each waiting for its own confirm while the
// others' are in flight; the broker may ack several with one "multiple" ack.
TEST_F(ConfirmsTest, EachMessageIsConfirmedAndCarriesItsMessageId) {
  const std::string queue = Must(consumer_->BindQueue(kExchange, kKey));
  LogCapture log;
  std::vector<std::jthread> publishers;
  std::vector<common::Status> outcomes(8 * 25);
  for (int t = 0; t < 8; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string id = "m-" + std::to_string(t * 25 + i);
        outcomes[t * 25 + i] = client_->PublishConfirmed(kKey, kExchange, "{}", id);
      }
    });
  }
  publishers.clear();
  for (const common::Status& s : outcomes) {
    EXPECT_TRUE(s.has_value()) << s.error().message();
  }
  EXPECT_THAT(log.Messages(),
              Each("Publishing to exchange=scraper_exchange, routingKey=cv.analyze, data={}"));

  std::set<std::string> ids;
  for (const auto& got : Must(consumer_->Drain(queue))) {
    EXPECT_EQ(got.flags, 0x9040 | 0x0080);  // and the message id
    ids.insert(got.messageId);
  }
  EXPECT_EQ(ids.size(), outcomes.size());
}

// With no queue bound for the key, the broker returns the mandatory message.
TEST_F(ConfirmsTest, AMessageNoQueueTakesIsReturned) {
  auto sent = client_->PublishConfirmed(kKey, kExchange, "{}", "lost-1");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(),
            "the broker returned the message: Exception (312) Reason: \"NO_ROUTE\"");

  const std::string queue = Must(consumer_->BindQueue(kExchange, kKey));
  EXPECT_TRUE(client_->PublishConfirmed(kKey, kExchange, "{}", "kept-1"));
  EXPECT_EQ(Must(consumer_->Drain(queue)).size(), 1u);
}

// Publishes once the reconnect under way has put its connection in place:
// it logs its success just before.
common::Status PublishAfterReconnect(RabbitMQClient& client, LogCapture& log,
                                     const std::string& id) {
  if (!Logged(log, "Successfully connected to RabbitMQ and set up infrastructure")) {
    return common::Fail("no reconnect");
  }
  common::Status sent;
  for (int i = 0; i < 100; ++i) {
    sent = client.PublishConfirmed(kKey, kExchange, "{}", id);
    if (sent || sent.error().message() != kReconnecting) break;
    std::this_thread::sleep_for(100ms);
  }
  return sent;
}

TEST_F(ConfirmsTest, ALostConnectionIsOpenedAgainByTheNextPublish) {
  const std::string queue = Must(consumer_->BindQueue(kExchange, kKey, "confirms.kept"));
  consumer_.reset();  // the close below ends every connection of the vhost
  LogCapture log;
  Must(fitsweep_testing::Ctl("close_all_connections -p " + vhost_->name() + " 'test'"));
  // The close reaches the client in its own time.
  std::this_thread::sleep_for(500ms);
  auto sent = client_->PublishConfirmed(kKey, kExchange, "{}", "again-1");
  EXPECT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_THAT(log.Messages(), Contains("The connection to RabbitMQ is gone; connecting again"));
  EXPECT_THAT(log.Messages(),
              Contains("Successfully connected to RabbitMQ and set up infrastructure"));
  consumer_ = Must(Consumer::Connect(URL(vhost_->name())));
  EXPECT_EQ(Must(consumer_->Drain(queue)).size(), 1u);
}

// Holds the pauses of a reconnect until the test opens it.
class PauseGate {
 public:
  Pause pause() {
    return [this](std::chrono::milliseconds) {
      std::unique_lock lock(mu_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  // Whether a pause began within a minute.
  bool AwaitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// With several postings in flight, a publish fails at once while a
// reconnect pauses between its attempts, rather than wait for it: the
// workers that publish also drive the other postings' chat exchanges. Once
// the reconnect succeeds, publishing goes on.
TEST_F(BrokerTest, NoPublishWaitsForAReconnect) {
  auto vhost = Must(ScratchVhost::Create("reconnect"));
  PauseGate gate;
  auto client = Must(NewRabbitMQClient(
      URL(vhost->name()),
      ClientOptions{.pause = gate.pause(), .confirms = true, .awaitReconnect = false}));
  // Without its vhost, the connection is closed and the first attempt to
  // open it again is refused.
  Must(fitsweep_testing::Ctl("delete_vhost " + vhost->name()));
  std::this_thread::sleep_for(500ms);
  LogCapture log;
  auto publish = [&](const std::string& id) {
    return std::async(std::launch::async, [&client, id] {
      return client->PublishConfirmed(kKey, kExchange, "{}", id);
    });
  };
  auto first = publish("during-1");
  EXPECT_TRUE(gate.AwaitEntered());
  auto second = publish("during-2");
  const bool returned = second.wait_for(30s) == std::future_status::ready;
  Must(fitsweep_testing::Ctl("add_vhost " + vhost->name()));
  Must(fitsweep_testing::Ctl("set_permissions -p " + vhost->name() + " guest '.*' '.*' '.*'"));
  gate.Open();
  EXPECT_TRUE(returned) << "a publish waited for the reconnect";
  for (auto* during : {&first, &second}) {
    const common::Status sent = during->get();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), kReconnecting);
    EXPECT_EQ(sent.error().code(), common::ErrorCode::kUnavailable);
  }

  // The reconnect declares the exchange that the consumer binds to.
  ASSERT_TRUE(Logged(log, "Successfully connected to RabbitMQ and set up infrastructure"));
  auto consumer = Must(Consumer::Connect(URL(vhost->name())));
  const std::string queue = Must(consumer->BindQueue(kExchange, kKey));
  const common::Status sent = PublishAfterReconnect(*client, log, "after-1");
  EXPECT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(Must(consumer->Drain(queue)).size(), 1u);
}

// A node of its own: the alarm blocks every publishing connection of the
// node. Both kinds of client warn once and once more when it is lifted.
TEST(AlarmTest, APublishWhileTheBrokerBlocksFailsAndIsLoggedOnce) {
  auto node = Must(OwnNode::Start());
  auto confirming = MustConnect(node->url(), 3s);
  ASSERT_NE(confirming, nullptr);
  auto plain = Must(NewRabbitMQClient(node->url(), [](std::chrono::milliseconds) {}));
  auto consumer = Must(Consumer::Connect(node->url()));
  const std::string queue = Must(consumer->BindQueue(kExchange, kKey));

  LogCapture log;
  Must(node->Ctl("set_vm_memory_high_watermark 0.0000001"));
  struct Lift {
    OwnNode& node;
    ~Lift() { (void)node.Ctl("set_vm_memory_high_watermark 0.4"); }
  } lift{*node};

  auto sent = confirming->PublishConfirmed(kKey, kExchange, "{}", "blocked-1");
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().message(), testing::AnyOf(StartsWith("the broker blocked publishing: "),
                                                     "no confirm from the broker in time"));
  EXPECT_TRUE(plain->Publish(kKey, kExchange, "{}"));
  ASSERT_TRUE(Logged(log, "Warning: the broker blocked publishing: low on memory"));
  // Still blocked: fails at once.
  sent = confirming->PublishConfirmed(kKey, kExchange, "{}", "blocked-2");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "the broker blocked publishing: low on memory");

  Must(node->Ctl("set_vm_memory_high_watermark 0.4"));
  ASSERT_TRUE(Logged(log, "The broker unblocked publishing"));
  EXPECT_TRUE(confirming->PublishConfirmed(kKey, kExchange, "{}", "after-1"));
  EXPECT_EQ(confirming->BlockedCount(), 1);
  int warnings = 0;
  for (const std::string& m : log.Messages()) {
    warnings += m == "Warning: the broker blocked publishing: low on memory";
  }
  EXPECT_EQ(warnings, 2);  // one per connection
}

}  // namespace
}  // namespace rabbitmq
