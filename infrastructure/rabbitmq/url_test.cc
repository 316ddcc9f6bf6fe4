/*
 * Runs ParseURI over two tables of URLs, one that must parse and one that must be refused. Each
 * accepted case carries its own callback, which receives the parsed URI and compares the fields
 * that matter to it. Each refused case carries the expected error text, and its test also checks
 * that the message leaks no part of the credentials. ParseURI works on the string alone, so no
 * broker, file or network is needed, and the cases share no state and can run in any order.
 */
#include "infrastructure/rabbitmq/url.h"

#include <gtest/gtest.h>

namespace rabbitmq {
namespace {

using namespace std::chrono_literals;

// One URL that must parse. A field left out of the callback goes unchecked, so a case that is
// meant to guard a default has to compare it explicitly.
struct Case {
  // Becomes the last part of the test's name, so googletest needs it to be unique within the table
  // and made of letters, digits and underscores.
  std::string name;
  std::string url;
  // What the URL must give; only the fields a case sets are compared.
  std::function<void(const URI&)> check;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as Case. A failing test then shows the URL instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.url; }

class ParseURITest : public testing::TestWithParam<Case> {};

TEST_P(ParseURITest, Parses) {
  auto uri = ParseURI(GetParam().url);
  // Has to be an ASSERT: it leaves the test on failure, before the dereference below touches a
  // result that holds no value.
  ASSERT_TRUE(uri.has_value()) << uri.error().message();
  GetParam().check(*uri);
}

// Several cases pin limits and skipping rules. A 23-digit heartbeat saturates at the 64-bit
// maximum while it is read and is then cut to 65535; the timeout of the same length is cut to 100
// years, of which the test asks for at least 30. In "heartbeat=3&heartbeat=4&heartbeat=x" the
// later values are skipped before they are parsed, so the "x" causes no error. The lambda at the
// end names each test after its case instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Urls, ParseURITest,
    testing::Values(
        Case{"Defaults", "amqp://localhost:5672/",
             [](const URI& u) {
               EXPECT_FALSE(u.tls);
               EXPECT_EQ(u.host, "localhost");
               // The URL states this port itself, so the value would hold without a default; the
               // next case, which has no port, covers the default.
               EXPECT_EQ(u.port, 5672);
               EXPECT_EQ(u.username, "");
               EXPECT_EQ(u.password, "");
               EXPECT_EQ(u.vhost, "/");
               EXPECT_EQ(u.heartbeatSeconds, 10);
               EXPECT_EQ(u.connectionTimeout, 30000ms);
               EXPECT_EQ(u.channelMax, 0);
               EXPECT_EQ(u.authMechanisms, std::vector{AuthMechanism::kPlain});
               EXPECT_EQ(u.serverName, "localhost");
             }},
        Case{"NoHostNoPathGivesLocalDefaults", "amqp://",
             [](const URI& u) {
               // An empty authority leaves the host as the URI struct initialises it, instead of
               // overwriting it with an empty string.
               EXPECT_EQ(u.host, "localhost");
               EXPECT_EQ(u.port, 5672);
               EXPECT_EQ(u.vhost, "/");
             }},
        Case{"AmqpsDefaultPort", "amqps://broker.example",
             [](const URI& u) {
               EXPECT_TRUE(u.tls);
               // The scheme sets this port before the authority is parsed, so a port in the URL
               // would still replace it.
               EXPECT_EQ(u.port, 5671);
               EXPECT_EQ(u.serverName, "broker.example");
             }},
        Case{"SchemeLetterCaseIgnored", "AMQP://h/", [](const URI& u) { EXPECT_FALSE(u.tls); }},
        Case{"UserInfoPercentDecoded", "amqp://us%40er:p%3Ass%2Fw@h:1234/v",
             [](const URI& u) {
               // The user-info is split at its first ":" and only then decoded. Decoding first
               // would turn %40 and %3A into separators and cut the name and password in the wrong
               // places.
               EXPECT_EQ(u.username, "us@er");
               EXPECT_EQ(u.password, "p:ss/w");
               EXPECT_EQ(u.host, "h");
               EXPECT_EQ(u.port, 1234);
             }},
        Case{"PlusInUserInfoStaysPlus", "amqp://a+b:c+d@h/",
             [](const URI& u) {
               // Only the query reads "+" as a blank; here it has to survive as it is.
               EXPECT_EQ(u.username, "a+b");
               EXPECT_EQ(u.password, "c+d");
             }},
        Case{"UserWithoutPassword", "amqp://alice@h/",
             [](const URI& u) {
               EXPECT_EQ(u.username, "alice");
               EXPECT_EQ(u.password, "");
             }},
        Case{"IPv6Host", "amqp://[::1]:5673/",
             [](const URI& u) {
               EXPECT_EQ(u.host, "::1");
               EXPECT_EQ(u.port, 5673);
             }},
        Case{"IPv6HostDefaultPort", "amqp://[fe80::1]/",
             [](const URI& u) {
               EXPECT_EQ(u.host, "fe80::1");
               EXPECT_EQ(u.port, 5672);
             }},
        Case{"EmptyPathIsRootVhost", "amqp://h", [](const URI& u) { EXPECT_EQ(u.vhost, "/"); }},
        Case{"SlashIsRootVhost", "amqp://h/", [](const URI& u) { EXPECT_EQ(u.vhost, "/"); }},
        Case{"EncodedSlashIsRootVhost", "amqp://h/%2f",
             [](const URI& u) { EXPECT_EQ(u.vhost, "/"); }},
        Case{"NamedVhostDecoded", "amqp://h/my%20vhost",
             [](const URI& u) { EXPECT_EQ(u.vhost, "my vhost"); }},
        Case{"QuerySettings",
             "amqp://h/?heartbeat=1&connection_timeout=2500&channel_max=7&unknown=x",
             [](const URI& u) {
               EXPECT_EQ(u.heartbeatSeconds, 1);
               EXPECT_EQ(u.connectionTimeout, 2500ms);
               EXPECT_EQ(u.channelMax, 7);
             }},
        Case{"ZeroTimeoutMeansDefault", "amqp://h/?connection_timeout=0",
             [](const URI& u) { EXPECT_EQ(u.connectionTimeout, 30000ms); }},
        Case{"FirstValueOfAKeyCounts", "amqp://h/?heartbeat=3&heartbeat=4&heartbeat=x",
             [](const URI& u) { EXPECT_EQ(u.heartbeatSeconds, 3); }},
        Case{"SignedDecimals",
             "amqp://h/?heartbeat=%2B5&connection_timeout=%2B007&channel_max=%2B9",
             [](const URI& u) {
               // %2B is decoded to "+" before the number is read, and the number reader accepts a
               // sign. A bare "+" would arrive as a blank and be refused.
               EXPECT_EQ(u.heartbeatSeconds, 5);
               // Leading zeros don't switch to octal: "+007" is read as decimal 7.
               EXPECT_EQ(u.connectionTimeout, 7ms);
               EXPECT_EQ(u.channelMax, 9);
             }},
        // The wire carries a heartbeat in 16 bits: a longer one is the longest
        // it can say.
        Case{"HeartbeatBeyond16Bits", "amqp://h/?heartbeat=70000",
             [](const URI& u) { EXPECT_EQ(u.heartbeatSeconds, 65535); }},
        Case{"HeartbeatBeyond64Bits", "amqp://h/?heartbeat=99999999999999999999999",
             [](const URI& u) { EXPECT_EQ(u.heartbeatSeconds, 65535); }},
        Case{"LongTimeout", "amqp://h/?connection_timeout=99999999999999999999999",
             [](const URI& u) { EXPECT_GE(u.connectionTimeout, std::chrono::years(30)); }},
        Case{"UnknownKeysIgnoredWhateverTheyHold", "amqp://h/?x=%zz&%zz=1&y=%&heartbeat=3",
             [](const URI& u) { EXPECT_EQ(u.heartbeatSeconds, 3); }},
        Case{"MechanismsRepeatInOrderAnyCase",
             "amqp://h/?auth_mechanism=external&auth_mechanism=AMQPlain",
             [](const URI& u) {
               // The first auth_mechanism in the query clears the default PLAIN, and each one
               // after it is appended, so the list holds just these two in URL order.
               EXPECT_EQ(u.authMechanisms,
                         (std::vector{AuthMechanism::kExternal, AuthMechanism::kAMQPlain}));
             }},
        Case{"TLSFiles",
             "amqps://h/?cacertfile=%2Fetc%2Fca.pem&certfile=c.pem&keyfile=k.pem"
             "&server_name_indication=broker.internal",
             [](const URI& u) {
               EXPECT_EQ(u.caCertFile, "/etc/ca.pem");
               EXPECT_EQ(u.certFile, "c.pem");
               EXPECT_EQ(u.keyFile, "k.pem");
               // The explicit name wins over the host "h", which is only copied in when the name
               // is still empty after the query.
               EXPECT_EQ(u.serverName, "broker.internal");
             }},
        Case{"FragmentIgnored", "amqp://h/v#frag", [](const URI& u) { EXPECT_EQ(u.vhost, "v"); }}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Has to match the message in ParseURI character for character, since the cases that use it
// compare the whole text.
constexpr char kCutUserInfo[] =
    "the user-info seems to hold an unescaped \"/\", \"?\" or \"#\": write them as %2F, %3F "
    "and %23";

struct BadCase {
  std::string name;
  std::string url;
  std::string error;  // exact text, or a prefix when it ends in "*"
};

// Prints the whole URL, made-up password included, when a case fails.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.url; }

class ParseURIErrorTest : public testing::TestWithParam<BadCase> {};

TEST_P(ParseURIErrorTest, Fails) {
  auto uri = ParseURI(GetParam().url);
  // Stops the test if the URL parsed after all, because error() may only be read when there is no
  // value.
  ASSERT_FALSE(uri.has_value());
  const std::string& want = GetParam().error;
  // "heartbeat must be *" is compared as the prefix "heartbeat must be ", which leaves the wording
  // after it free to change.
  if (want.ends_with('*')) {
    EXPECT_TRUE(uri.error().message().starts_with(want.substr(0, want.size() - 1)))
        << uri.error().message();
  } else {
    EXPECT_EQ(uri.error().message(), want);
  }
  // No error repeats the user-info.
  EXPECT_EQ(uri.error().message().find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseURIErrorTest,
    testing::Values(
        BadCase{"BlankInPath", "amqp://u:s3cret@h/ v", "URI must not contain whitespace"},
        BadCase{"LeadingBlank", " amqp://h/", "URI must not contain whitespace"},
        BadCase{"OtherScheme", "http://u:s3cret@h/",
                "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        BadCase{"NoScheme", "localhost:5672", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        BadCase{"Empty", "", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
        BadCase{"UnknownMechanism", "amqp://h/?auth_mechanism=PLAIN&auth_mechanism=CRAM-MD5",
                "unsupported auth_mechanism: CRAM-MD5"},
        BadCase{"HeartbeatNotANumber", "amqp://h/?heartbeat=ten", "heartbeat must be *"},
        BadCase{"NegativeHeartbeat", "amqp://h/?heartbeat=-1", "heartbeat must be *"},
        BadCase{"FractionalTimeout", "amqp://h/?connection_timeout=1.5",
                "connection_timeout must be *"},
        BadCase{"ChannelMaxTooLarge", "amqp://h/?channel_max=65536", "channel_max must be *"},
        BadCase{"NegativeTimeout", "amqp://h/?connection_timeout=-1",
                "connection_timeout must be *"},
        // In a query "+" stands for a blank, which no number holds.
        BadCase{"PlusIsABlank", "amqp://h/?heartbeat=+5", "heartbeat must be *"},
        BadCase{"BadEscapeInASetting", "amqp://h/?heartbeat=%zz",
                "invalid percent-escape in the value of heartbeat"},
        BadCase{"BadEscapeInAMechanism", "amqp://h/?auth_mechanism=PLAIN&auth_mechanism=%zz",
                "invalid percent-escape in the value of auth_mechanism"},
        BadCase{"PortNotANumber", "amqp://h:port/", "invalid port"},
        BadCase{"PortTooLarge", "amqp://h:70000/", "invalid port"},
        // An "@" after the host means the user-info was cut short; what
        // was read as host and port belongs to it and must not be dialed.
        BadCase{"UnescapedSlashInPassword", "amqp://u:s3cret/x@h/", kCutUserInfo},
        BadCase{"PasswordDigitsBeforeSlash", "amqp://s3cret:1234/x@broker/", kCutUserInfo},
        BadCase{"PasswordDigitsAfterSlash", "amqp://user:5672/s3cret@broker/", kCutUserInfo},
        BadCase{"UnescapedQuestionMarkInPassword", "amqp://user:s3cret?x@h/", kCutUserInfo},
        BadCase{"UnescapedHashInPassword", "amqp://user:5672#s3cret@h/", kCutUserInfo},
        BadCase{"AtInVhost", "amqp://h/s3cret@x", kCutUserInfo},
        BadCase{"BadEscapeInUserInfo", "amqp://u:s3cret%zz@h/",
                "invalid percent-escape in the user-info"},
        BadCase{"BadEscapeInPath", "amqp://h/%zz", "invalid percent-escape in path"},
        BadCase{"UnclosedBracket", "amqp://[::1/", "missing ']' in host"},
        BadCase{"IPv6WithoutBrackets", "amqp://::1/", "invalid host: *"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace rabbitmq
