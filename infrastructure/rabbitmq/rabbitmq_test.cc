// The broker client against the throwaway RabbitMQ node of
// scripts/test-rabbitmq. Tests that change broker state work in a virtual
// host of their own; the shared topology in "/" is only ever declared.
#include "infrastructure/rabbitmq/rabbitmq.h"

#include <amqp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/rabbitmq/bytes.h"
#include "infrastructure/rabbitmq/connection.h"
#include "infrastructure/rabbitmq/message.h"
#include "infrastructure/rabbitmq/topology.h"
#include "testing/broker.h"
#include "testing/broker_fixture.h"
#include "testing/consumer.h"
#include "testing/env.h"
#include "testing/log_capture.h"
#include "testing/method_log.h"
#include "testing/must.h"
#include "testing/ports.h"
#include "testing/relay.h"

namespace rabbitmq {
namespace {

using namespace std::chrono_literals;
using fitsweep_testing::BrokerTest;
using fitsweep_testing::Consumer;
using fitsweep_testing::LogCapture;
using fitsweep_testing::MethodLog;
using fitsweep_testing::Must;
using fitsweep_testing::Relay;
using fitsweep_testing::ScopedEnv;
using fitsweep_testing::ScratchVhost;
using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// rabbitmqctl `args` against the shared node; a failure fails the test.
std::string Ctl(const std::string& args) { return Must(fitsweep_testing::Ctl(args)); }

// The source queues of the pipeline's topology.
constexpr std::string_view kSourceQueues[] = {"scraper.linkedin", "scraper.indeed", "scraper.bayt",
                                              "scraper.tokyodev", "scraper.japandev"};

constexpr std::string_view kNotOpen = "Exception (504) Reason: \"channel/connection is not open\"";

// Records the pauses instead of sleeping.
struct PauseRecorder {
  std::vector<std::chrono::milliseconds> pauses;
  Pause pause() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

std::unique_ptr<RabbitMQClient> MustConnect(const std::string& url) {
  PauseRecorder noPause;
  auto client = NewRabbitMQClient(url, noPause.pause());
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return client ? std::move(*client) : nullptr;
}

// The queues of `names` as the broker stores them in "/", one term each:
// name, durable, auto-delete, exclusive owner and the typed arguments, e.g.
// {<<"x-max-retries">>,signedint,3}; blanks and line breaks removed.
std::string QueueRecords(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ",") + ("<<\"" + n + "\">>");
  std::string out =
      Ctl("eval '[{N, amqqueue:is_durable(Q), amqqueue:is_auto_delete(Q), "
          "amqqueue:get_exclusive_owner(Q), lists:sort(amqqueue:get_arguments(Q))} "
          "|| N <- [" +
          list +
          "], {ok, Q} <- [rabbit_amqqueue:lookup("
          "rabbit_misc:r(<<\"/\">>, queue, N))]].'");
  std::erase_if(out, [](char c) { return c == ' ' || c == '\n'; });
  return out;
}

// The broker's URL with `relay` in between, for the virtual host `vhost`
// and `query` when given.
std::string ViaRelay(const Relay& relay, const std::string& vhost = "",
                     const std::string& query = "") {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(relay.port()) + "/" + vhost +
         (query.empty() ? "" : "?" + query);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = std::min(text.find('\n', pos), text.size());
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Waits until the broker lists no connection in `vhost`; true when it does.
bool NoConnectionIn(const std::string& vhost) {
  for (int i = 0; i < 50; ++i) {
    const std::string listed = Ctl("-q list_connections --no-table-headers vhost");
    bool found = false;
    for (const std::string& line : SplitLines(listed)) found = found || line == vhost;
    if (!found) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(BrokerTest, DeclaresTheWholeTopologyWithExactArgumentsTwice) {
  LogCapture log;
  for (int run = 0; run < 2; ++run) {
    auto client = MustConnect(URL());
    ASSERT_NE(client, nullptr);
  }
  EXPECT_THAT(log.Messages(),
              ElementsAre("Successfully connected to RabbitMQ and set up infrastructure",
                          "Successfully connected to RabbitMQ and set up infrastructure"));

  const std::string exchanges =
      Ctl("-q list_exchanges --no-table-headers name type durable auto_delete internal arguments");
  EXPECT_THAT(exchanges, HasSubstr("scraper_dlx\tdirect\ttrue\tfalse\tfalse\t[]\n"));
  EXPECT_THAT(exchanges, HasSubstr("scraper_exchange\ttopic\ttrue\tfalse\tfalse\t[]\n"));

  const std::string bindings =
      Ctl("-q list_bindings --no-table-headers source_name destination_name routing_key "
          "arguments");
  std::vector<std::string> names;
  for (std::string_view q : kSourceQueues) {
    names.emplace_back(q);
    names.push_back(std::string(q) + "_dlq");
  }
  const std::string records = QueueRecords(names);
  for (std::string_view q : kSourceQueues) {
    const std::string queue(q);
    EXPECT_THAT(records, HasSubstr("{<<\"" + queue +
                                   "\">>,true,false,none,"
                                   "[{<<\"x-dead-letter-exchange\">>,longstr,<<\"scraper_dlx\">>},"
                                   "{<<\"x-dead-letter-routing-key\">>,longstr,<<\"" +
                                   queue +
                                   "\">>},"
                                   "{<<\"x-max-retries\">>,signedint,3},"
                                   "{<<\"x-message-ttl\">>,long,86400000}]}"));
    EXPECT_THAT(records, HasSubstr("{<<\"" + queue + "_dlq\">>,true,false,none,[]}"));
    EXPECT_THAT(bindings, HasSubstr("scraper_exchange\t" + queue + "\t" + queue + "\t[]\n"));
    EXPECT_THAT(bindings, HasSubstr("scraper_dlx\t" + queue + "_dlq\t" + queue + "\t[]\n"));
  }
}

// The methods of a connection as seen on the wire: "> " for the client's,
// "< " for the broker's, then the channel and the method's name.
std::vector<std::string> Transcript(const MethodLog& log) {
  std::vector<std::string> out;
  for (const MethodLog::Method& m : log.Methods()) {
    out.push_back((m.fromClient ? "> " : "< ") + std::to_string(m.channel) + " " +
                  amqp_method_name(m.id));
  }
  return out;
}

TEST_F(BrokerTest, RefusedDeclarationEndsTheSetUpAndNothingAfterItIsSent) {
  auto scratch = ScratchVhost::Create("bayt");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const ScratchVhost& vhost = **scratch;
  {
    auto other = Consumer::Connect(URL(vhost.name()));
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE((*other)->DeclarePlainQueue("scraper.bayt"));
  }
  MethodLog methods;
  Relay relay(std::stoi(port_), methods.Tap());
  LogCapture log;
  PauseRecorder pauses;
  auto client = NewRabbitMQClient(ViaRelay(relay, vhost.name()), pauses.pause());
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().message(),
              StartsWith("error setting up infrastructure: error declaring queue scraper.bayt: "
                         "Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg"));
  EXPECT_EQ(client.error().code(), common::ErrorCode::kInvalid);
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_TRUE(pauses.pauses.empty());

  // Each step waits for the broker's reply before the next goes out; after
  // the refusal only the channel's close-ok and the connection's close do.
  std::vector<std::string> want = {
      "< 0 AMQP_CONNECTION_START_METHOD", "> 0 AMQP_CONNECTION_START_OK_METHOD",
      "< 0 AMQP_CONNECTION_TUNE_METHOD",  "> 0 AMQP_CONNECTION_TUNE_OK_METHOD",
      "> 0 AMQP_CONNECTION_OPEN_METHOD",  "< 0 AMQP_CONNECTION_OPEN_OK_METHOD",
      "> 1 AMQP_CHANNEL_OPEN_METHOD",     "< 1 AMQP_CHANNEL_OPEN_OK_METHOD",
  };
  auto step = [&](const std::string& method) {
    want.push_back("> 1 AMQP_" + method + "_METHOD");
    want.push_back("< 1 AMQP_" + method + "_OK_METHOD");
  };
  step("EXCHANGE_DECLARE");
  step("EXCHANGE_DECLARE");
  for (int pair = 0; pair < 2; ++pair) {  // scraper.linkedin, scraper.indeed
    for (const char* method : {"QUEUE_DECLARE", "QUEUE_BIND", "QUEUE_DECLARE", "QUEUE_BIND"}) {
      step(method);
    }
  }
  step("QUEUE_DECLARE");  // scraper.bayt_dlq
  step("QUEUE_BIND");
  want.insert(want.end(),
              {"> 1 AMQP_QUEUE_DECLARE_METHOD",  // scraper.bayt, refused
               "< 1 AMQP_CHANNEL_CLOSE_METHOD", "> 1 AMQP_CHANNEL_CLOSE_OK_METHOD",
               "> 0 AMQP_CONNECTION_CLOSE_METHOD", "< 0 AMQP_CONNECTION_CLOSE_OK_METHOD"});
  EXPECT_EQ(Transcript(methods), want);

  // The pairs before it stay declared.
  const std::string queues = Ctl("-q list_queues --no-table-headers -p " + vhost.name() + " name");
  EXPECT_THAT(queues, HasSubstr("scraper.indeed_dlq\n"));
  EXPECT_THAT(queues, HasSubstr("scraper.bayt_dlq\n"));
  EXPECT_THAT(queues, Not(HasSubstr("scraper.tokyodev")));
  EXPECT_TRUE(NoConnectionIn(vhost.name()));
}

TEST_F(BrokerTest, FailedAttemptsAreLoggedNumberedAndEachFollowedByThePause) {
  const std::string port = std::to_string(Must(fitsweep_testing::UnusedPort()));
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"amqp://guest:s3cret@127.0.0.1:" + port + "/",
       "dial tcp 127.0.0.1:" + port + ": connect: Connection refused"},
      {"amqp://guest:s3cret@127.0.0.1:" + port + "/ x", "URI must not contain whitespace"},
      {"http://guest:s3cret@127.0.0.1:" + port + "/",
       "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqps://guest:s3cret@127.0.0.1:" + port + "/?cacertfile=/nonexistent/ca.pem",
       "create TLS config from URI: read CA certificate: open /nonexistent/ca.pem: No such "
       "file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    PauseRecorder pauses;
    auto client = NewRabbitMQClient(c.url, pauses.pause());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(),
              "error connecting to RabbitMQ after 5 attempts: " + c.error);
    std::vector<std::string> want;
    for (int n = 1; n <= 5; ++n) {
      want.push_back("Failed to connect to RabbitMQ (attempt " + std::to_string(n) +
                     "/5): " + c.error);
    }
    EXPECT_EQ(log.Messages(), want);
    EXPECT_EQ(pauses.pauses, std::vector<std::chrono::milliseconds>(5, 5000ms));
  }
}

TEST_F(BrokerTest, RefusedOpeningsGiveTheir403Texts) {
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"amqp://guest:s3cret@127.0.0.1:" + port_ + "/", "username or password not allowed"},
      {URL("", "auth_mechanism=EXTERNAL"), "SASL could not negotiate a shared mechanism"},
      {URL("no-such-vhost"), "no access to this vhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    PauseRecorder pauses;
    auto client = NewRabbitMQClient(c.url, pauses.pause());
    ASSERT_FALSE(client.has_value());
    const std::string error = "Exception (403) Reason: \"" + c.reason + "\"";
    EXPECT_EQ(client.error().message(), "error connecting to RabbitMQ after 5 attempts: " + error);
    ASSERT_EQ(log.Messages().size(), 5u);
    EXPECT_EQ(log.Messages()[4], "Failed to connect to RabbitMQ (attempt 5/5): " + error);
    for (const std::string& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("s3cret")));
  }
}

// The broker's reply code gives the error its kind: a queue that isn't there
// is not found (the dry check reads it so), a refused login refuses the
// account.
TEST_F(BrokerTest, ReplyCodesGiveTheErrorItsKind) {
  auto uri = ParseURI(URL());
  ASSERT_TRUE(uri) << uri.error().message();
  auto conn = Connection::Open(*uri);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->OpenChannel(1));
  amqp_queue_declare_t args{};
  args.queue = Bytes("no.such.queue");
  args.passive = 1;
  args.arguments = amqp_empty_table;
  const Connection::Request request{AMQP_QUEUE_DECLARE_METHOD, &args, AMQP_QUEUE_DECLARE_OK_METHOD};
  auto missing = (*conn)->CallAll(1, {&request, 1});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().error.message(), StartsWith("Exception (404) Reason: \"NOT_FOUND"));
  EXPECT_EQ(missing.error().error.code(), common::ErrorCode::kNotFound);
  (*conn)->Close();

  auto refused = ParseURI("amqp://guest:s3cret@127.0.0.1:" + port_ + "/");
  ASSERT_TRUE(refused) << refused.error().message();
  auto login = Connection::Open(*refused);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(),
            "Exception (403) Reason: \"username or password not allowed\"");
  EXPECT_EQ(login.error().code(), common::ErrorCode::kAccountRefused);

  auto closed = fitsweep_testing::UnusedPort();
  ASSERT_TRUE(closed) << closed.error().message();
  auto nobody = ParseURI("amqp://127.0.0.1:" + std::to_string(*closed) + "/");
  ASSERT_TRUE(nobody) << nobody.error().message();
  auto dial = Connection::Open(*nobody);
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().code(), common::ErrorCode::kUnavailable) << dial.error().message();
}

// Runs `call` on a thread of its own. A call still waiting after a minute
// counts as unbounded: the test fails, and `release` ends what it waits for
// so that it returns.
common::Status Bounded(const std::function<common::Status()>& call,
                       const std::function<void()>& release) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(60s) == std::future_status::timeout) {
    ADD_FAILURE() << "the call waited on the broker without a bound";
    release();
  }
  return done.get();
}

// Every place where the client meets a broker failure gives the error the
// failure's kind, through the five attempts and the set-up's words; texts
// are the ones the other tests pin. A broker that accepts and then answers
// nothing fails the wait with kTimedOut, whichever reply it holds back.
TEST_F(BrokerTest, EachBrokerFailureKeepsItsKind) {
  const int port = std::stoi(port_);
  auto silent = std::make_unique<Relay>(port);
  silent->Stall();
  auto noDeclareOk = std::make_unique<Relay>(port);
  noDeclareOk->HoldFromServer(AMQP_QUEUE_DECLARE_OK_METHOD);
  auto noAck = std::make_unique<Relay>(port);
  noAck->HoldFromServer(AMQP_BASIC_ACK_METHOD);
  auto release = [&] {
    silent.reset();
    noDeclareOk.reset();
    noAck.reset();
  };
  const std::string bound = "heartbeat=0&connection_timeout=300";

  auto publishing = Must(ScratchVhost::Create("kinds"));
  auto readOnly = Must(ScratchVhost::Create("kinds-no-configure"));
  Ctl("set_permissions -p " + readOnly->name() + " guest '^$' '.*' '.*'");
  const std::string refusedPort = std::to_string(Must(fitsweep_testing::UnusedPort()));

  auto connect = [](const std::string& url) -> common::Status {
    auto client = NewRabbitMQClient(url, [](std::chrono::milliseconds) {});
    if (!client) return common::Fail(client.error());
    return {};
  };
  // Publishes with confirms through `url`, whose topology routes the key.
  auto confirmed = [](const std::string& url, std::string_view exchange) -> common::Status {
    auto client = NewRabbitMQClient(url, ClientOptions{.pause = [](std::chrono::milliseconds) {},
                                                       .confirms = true,
                                                       .confirmTimeout = 300ms});
    if (!client) return common::Fail(client.error());
    return (*client)->PublishConfirmed("scraper.linkedin", exchange, "{}", "kind-1");
  };

  struct Case {
    std::string site;
    std::function<common::Status()> call;
    common::ErrorCode kind;
  };
  using common::ErrorCode;
  const Case cases[] = {
      {"refused login", [&] { return connect("amqp://guest:s3cret@127.0.0.1:" + port_ + "/"); },
       ErrorCode::kAccountRefused},
      {"refused virtual host", [&] { return connect(URL("no-such-vhost")); },
       ErrorCode::kAccountRefused},
      {"refused declaration (no configure rights)", [&] { return connect(URL(readOnly->name())); },
       ErrorCode::kAccountRefused},
      {"refused connection", [&] { return connect("amqp://127.0.0.1:" + refusedPort + "/"); },
       ErrorCode::kUnavailable},
      {"silent broker at the handshake",
       [&]() -> common::Status {
         auto conn = Connection::Open(Must(ParseURI(ViaRelay(*silent, "", bound))));
         if (!conn) return common::Fail(conn.error());
         return {};
       },
       ErrorCode::kTimedOut},
      {"declaration never answered", [&] { return connect(ViaRelay(*noDeclareOk, "", bound)); },
       ErrorCode::kTimedOut},
      {"publish to a missing exchange",
       [&] { return confirmed(URL(publishing->name()), "no_such_exchange"); },
       ErrorCode::kNotFound},
      {"confirm never sent",
       [&] { return confirmed(ViaRelay(*noAck, publishing->name(), bound), "scraper_exchange"); },
       ErrorCode::kTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    LogCapture log;  // keeps the attempts' lines out of the test's output
    const common::Status got = Bounded(c.call, release);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), c.kind)
        << common::ErrorCodeName(got.error().code()) << ": " << got.error().message();
  }
}

TEST_F(BrokerTest, LogsInWithAMQPlainWhenAskedFirst) {
  auto client = MustConnect(URL("", "auth_mechanism=amqplain&auth_mechanism=plain"));
  ASSERT_NE(client, nullptr);
}

// The node's TLS listener presents a certificate for broker.fitsweep.test
// only, signed by a CA of its own.
TEST_F(BrokerTest, TLSVerifiesTheBrokerAgainstTheConfiguredNameAndAuthorities) {
  const std::string port = Must(fitsweep_testing::RequiredEnv("FITSWEEP_TEST_AMQPS_PORT"));
  const std::string ca = Must(fitsweep_testing::RequiredEnv("FITSWEEP_TEST_TLS_CA"));
  ASSERT_FALSE(port.empty() || ca.empty());
  const std::string base = "amqps://guest:guest@127.0.0.1:" + port + "/?";
  const std::string name = "server_name_indication=broker.fitsweep.test";

  auto client = MustConnect(base + "cacertfile=" + ca + "&" + name);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Publish("fitsweep.tls", "scraper_exchange", "{}"));

  for (const std::string& url : {base + "cacertfile=" + ca,  // 127.0.0.1 is not its name
                                 base + name}) {             // the system doesn't trust it
    SCOPED_TRACE(url);
    LogCapture log;
    PauseRecorder pauses;
    auto refused = NewRabbitMQClient(url, pauses.pause());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "error connecting to RabbitMQ after 5 attempts: SSL peer cert verification failed");
  }
}

// In a virtual host of its own, so that other runs listening on "cv.analyze"
// in "/" don't see these messages.
TEST_F(BrokerTest, PublishedMessageCarriesExactlyThreePropertiesAndTheBody) {
  auto scratch = ScratchVhost::Create("message");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const ScratchVhost& vhost = **scratch;
  auto client = MustConnect(URL(vhost.name()));
  ASSERT_NE(client, nullptr);
  auto consumer = Consumer::Connect(URL(vhost.name()));
  ASSERT_TRUE(consumer) << consumer.error().message();
  const std::string queue = Must((*consumer)->BindQueue("scraper_exchange", "cv.analyze"));

  LogCapture log;
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(client->Publish("cv.analyze", "scraper_exchange", Marshal({.JobID = 42})));
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_THAT(log.Messages(), ElementsAre("Publishing to exchange=scraper_exchange, "
                                          "routingKey=cv.analyze, data={\"jobID\":42}"));

  auto got = Must((*consumer)->Get(queue));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->exchange, "scraper_exchange");
  EXPECT_EQ(got->routingKey, "cv.analyze");
  EXPECT_EQ(got->flags, 0x9040);
  EXPECT_EQ(got->contentType, "application/json");
  EXPECT_EQ(got->deliveryMode, 2);
  EXPECT_GE(got->timestamp, static_cast<std::uint64_t>(before.time_since_epoch().count()));
  EXPECT_LE(got->timestamp, static_cast<std::uint64_t>(after.time_since_epoch().count()));
  EXPECT_EQ(got->body, "{\"jobID\":42}");

  // A body larger than one frame travels in several and arrives unchanged.
  std::string big(400000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(client->Publish("cv.analyze", "scraper_exchange", big));
  got = Must((*consumer)->Get(queue));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->body == big) << "body of " << got->body.size() << " bytes differs";
}

TEST_F(BrokerTest, HeartbeatsKeepAnIdleConnectionAlive) {
  auto client = MustConnect(URL("", "heartbeat=1"));
  ASSERT_NE(client, nullptr);
  auto consumer = Consumer::Connect(URL());
  ASSERT_TRUE(consumer) << consumer.error().message();
  const std::string key = "fitsweep.heartbeat." + std::to_string(::getpid());
  const std::string queue = Must((*consumer)->BindQueue("scraper_exchange", key));
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(10s);
    auto sent = client->Publish(key, "scraper_exchange", std::to_string(i));
    ASSERT_TRUE(sent) << "publish " << i << ": " << sent.error().message();
    auto got = Must((*consumer)->Get(queue));
    ASSERT_TRUE(got.has_value()) << "message " << i << " did not arrive";
    EXPECT_EQ(got->body, std::to_string(i));
  }
}

// After the broker closed the channel or the connection, every publish fails
// with 504 without touching the socket.
void ExpectPublishesFail(RabbitMQClient& client) {
  for (int i = 0; i < 2; ++i) {
    LogCapture log;
    auto sent = client.Publish("cv.analyze", "scraper_exchange", "{\"jobID\":1}");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "error publishing message: " + std::string(kNotOpen));
    EXPECT_THAT(log.Messages(), ElementsAre(StartsWith("Publishing to exchange=scraper_exchange"),
                                            "Error publishing: " + std::string(kNotOpen)));
  }
}

TEST_F(BrokerTest, PublishFailsOnceTheBrokerClosedTheChannel) {
  auto client = MustConnect(URL());
  ASSERT_NE(client, nullptr);
  const std::string missing = "fitsweep.missing." + std::to_string(::getpid());
  // Written without error; the broker answers by closing the channel.
  ASSERT_TRUE(client->Publish("cv.analyze", missing, "{}"));
  std::this_thread::sleep_for(1s);
  ExpectPublishesFail(*client);
}

TEST_F(BrokerTest, PublishFailsOnceTheBrokerClosedTheConnection) {
  auto scratch = ScratchVhost::Create("closed");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const ScratchVhost& vhost = **scratch;
  auto client = MustConnect(URL(vhost.name()));
  ASSERT_NE(client, nullptr);
  for (const std::string& line :
       SplitLines(Ctl("-q list_connections --no-table-headers pid vhost"))) {
    if (line.ends_with("\t" + vhost.name())) {
      Ctl("close_connection '" + line.substr(0, line.find('\t')) + "' 'test closes it'");
    }
  }
  std::this_thread::sleep_for(1s);
  ExpectPublishesFail(*client);
}

TEST_F(BrokerTest, SilentBrokerCountsAsLostAfterOneAndAHalfHeartbeats) {
  Relay relay(std::stoi(port_));
  auto client = MustConnect(ViaRelay(relay, "", "heartbeat=2"));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Publish("fitsweep.stall", "scraper_exchange", "{}"));
  relay.Stall();
  // Nothing arrives any more: 3 s (3·H/2) later the connection counts as
  // lost, while a write into the silent network would still succeed.
  std::this_thread::sleep_for(4500ms);
  ExpectPublishesFail(*client);
}

TEST_F(BrokerTest, FailedPublishWriteCarriesTheSystemsTextAndEndsTheConnection) {
  Relay relay(std::stoi(port_));
  auto client = MustConnect(ViaRelay(relay));
  ASSERT_NE(client, nullptr);
  // The peer resets the connection in the middle of a body far larger than
  // what the sockets' buffers hold, so that a write meets the reset.
  relay.ResetAfter(1 << 20);
  const std::string body(32 << 20, 'x');
  LogCapture log;
  auto sent = client->Publish("fitsweep.reset", "scraper_exchange", body);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "error publishing message: Connection reset by peer");
  const auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "Error publishing: Connection reset by peer");
  ExpectPublishesFail(*client);
}

TEST_F(BrokerTest, CloseClosesChannelAndConnection) {
  auto scratch = ScratchVhost::Create("close");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const ScratchVhost& vhost = **scratch;
  auto client = MustConnect(URL(vhost.name()));
  ASSERT_NE(client, nullptr);
  client->Close();
  client->Close();  // a closed client may be closed again
  ExpectPublishesFail(*client);
  EXPECT_TRUE(NoConnectionIn(vhost.name()));
}

}  // namespace
}  // namespace rabbitmq
