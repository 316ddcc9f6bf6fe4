/*
 * Checks the handshake helpers against fixed expected values: mechanism choice, exact login bytes,
 * negotiated limits and the client property table. The tests call the code directly with literal
 * input, so no broker is needed. The property test reads the table through raw pointers and
 * therefore keeps its owner alive throughout.
 */
#include "infrastructure/rabbitmq/negotiation.h"

#include <gtest/gtest.h>

#include <string>

namespace rabbitmq {
namespace {

using namespace std::string_literals;
using M = AuthMechanism;

TEST(ChooseMechanismTest, FirstOfTheClientsListThatTheBrokerOffers) {
  EXPECT_EQ(ChooseMechanism("AMQPLAIN PLAIN", {M::kPlain}), M::kPlain);
  EXPECT_EQ(ChooseMechanism("PLAIN AMQPLAIN", {M::kAMQPlain, M::kPlain}), M::kAMQPlain);
  EXPECT_EQ(ChooseMechanism("PLAIN EXTERNAL", {M::kExternal, M::kPlain}), M::kExternal);
  EXPECT_EQ(ChooseMechanism("AMQPLAIN PLAIN", {M::kExternal}), std::nullopt);
  // Names are whole words, not prefixes.
  EXPECT_EQ(ChooseMechanism("AMQPLAIN", {M::kPlain}), std::nullopt);
  EXPECT_EQ(ChooseMechanism("", {M::kPlain}), std::nullopt);
}

TEST(LoginResponseTest, EachMechanismsBytes) {
  EXPECT_EQ(LoginResponse(M::kPlain, "user", "pw"), "\0user\0pw"s);
  EXPECT_EQ(LoginResponse(M::kExternal, "user", "pw"), "\0*\0*"s);
  // Each field is a one-byte key length, the key, the tag S, a four-byte big-endian value length
  // and the value: 5, LOGIN, S, 0 0 0 5, guest.
  EXPECT_EQ(LoginResponse(M::kAMQPlain, "guest", "pw"),
            "\x05LOGINS\0\0\0\x05guest"
            "\x08PASSWORDS\0\0\0\x02pw"s);
}

TEST(NegotiateTest, TuneRules) {
  struct Case {
    int clientChannels, clientHeartbeat;
    amqp_connection_tune_t server;
    Tuning want;
  };
  // Each row gives the client's channel limit and heartbeat, the broker's channel, frame and
  // heartbeat values, then the expected result. In the second row both sides set limits, so min(7,
  // 2047) gives 7 and min(10, 5) gives 5.
  const Case cases[] = {
      // RabbitMQ's usual offer against the defaults.
      {0, 10, {2047, 131072, 60}, {2047, 131072, 10}}, {7, 10, {2047, 131072, 5}, {7, 131072, 5}},
      {100, 0, {0, 4096, 60}, {100, 4096, 60}},        {0, 10, {0, 0, 0}, {2047, 0, 10}},
      {0, 0, {0, 131072, 0}, {2047, 131072, 0}},
  };
  for (const Case& c : cases) {
    const Tuning got = Negotiate(c.clientChannels, c.clientHeartbeat, c.server);
    EXPECT_EQ(got.channelMax, c.want.channelMax);
    EXPECT_EQ(got.frameMax, c.want.frameMax);
    EXPECT_EQ(got.heartbeatSeconds, c.want.heartbeatSeconds);
  }
}

// Key bytes come with a length and need no terminating zero, so the string is built from both.
std::string Key(const amqp_table_entry_t& e) {
  return {static_cast<const char*>(e.key.bytes), e.key.len};
}

TEST(ClientPropertiesTest, ExactTable) {
  const ClientProperties props;
  const amqp_table_t& t = props.Table();
  // ASSERT ends the test on a mismatch, before the entries below are indexed.
  ASSERT_EQ(t.num_entries, 4);
  EXPECT_EQ(Key(t.entries[0]), "product");
  EXPECT_EQ(t.entries[0].value.kind, AMQP_FIELD_KIND_UTF8);
  EXPECT_EQ(std::string(static_cast<const char*>(t.entries[0].value.value.bytes.bytes),
                        t.entries[0].value.value.bytes.len),
            "AMQP 0.9.1 Client");
  EXPECT_EQ(Key(t.entries[1]), "version");
  EXPECT_EQ(t.entries[1].value.kind, AMQP_FIELD_KIND_UTF8);
  // The version text comes from the linked library, so only its presence is checked.
  EXPECT_GT(t.entries[1].value.value.bytes.len, 0u);
  EXPECT_EQ(Key(t.entries[2]), "platform");
  EXPECT_EQ(t.entries[2].value.kind, AMQP_FIELD_KIND_UTF8);
  EXPECT_EQ(Key(t.entries[3]), "capabilities");
  ASSERT_EQ(t.entries[3].value.kind, AMQP_FIELD_KIND_TABLE);
  const amqp_table_t& caps = t.entries[3].value.value.table;
  ASSERT_EQ(caps.num_entries, 4);
  const char* names[] = {"connection.blocked", "consumer_cancel_notify", "basic.nack",
                         "publisher_confirms"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Key(caps.entries[i]), names[i]);
    EXPECT_EQ(caps.entries[i].value.kind, AMQP_FIELD_KIND_BOOLEAN);
    EXPECT_EQ(caps.entries[i].value.value.boolean, 1);
  }
}

}  // namespace
}  // namespace rabbitmq
