/*
 * Works out the client's side of the AMQP 0-9-1 connection handshake: which login mechanism to
 * use, the bytes of the login response, the limits that will hold, and the properties the client
 * declares. The functions keep no state between calls. ClientProperties instead owns the strings
 * and arrays behind its table, because the library's table entries hold only pointers.
 */
#include "infrastructure/rabbitmq/negotiation.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdint>

#include "infrastructure/rabbitmq/bytes.h"

namespace rabbitmq {
namespace {

constexpr int kDefaultChannelMax = 2047;

// Borrows both key and value, so their bytes must outlive the entry.
amqp_table_entry_t longStringEntry(const char* key, std::string_view value) {
  amqp_table_entry_t e{};
  e.key = amqp_cstring_bytes(key);
  e.value.kind = AMQP_FIELD_KIND_UTF8;  // 'S'
  e.value.value.bytes = Bytes(value);
  return e;
}

amqp_table_entry_t trueEntry(const char* key) {
  amqp_table_entry_t e{};
  e.key = amqp_cstring_bytes(key);
  e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  e.value.value.boolean = 1;
  return e;
}

// One AMQPLAIN entry: short-string key, tag 'S', 32-bit length, bytes.
void appendLongStringField(std::string& out, std::string_view key, std::string_view value) {
  // The key length takes one byte, so a key may hold at most 255 bytes.
  out += static_cast<char>(key.size());
  out += key;
  out += 'S';
  const std::uint32_t n = static_cast<std::uint32_t>(value.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((n >> shift) & 0xff);
  }
  out += value;
}

std::string platformName() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.sysname;
}

// One limit of connection.tune: the smaller of the two when both are set,
// otherwise the one that is not zero.
int negotiateLimit(int client, int server) {
  if (client != 0 && server != 0) return std::min(client, server);
  return std::max(client, server);
}

}  // namespace

std::optional<AuthMechanism> ChooseMechanism(std::string_view offered,
                                             const std::vector<AuthMechanism>& wanted) {
  std::vector<std::string_view> names;
  while (!offered.empty()) {
    const std::size_t blank = offered.find(' ');
    const std::string_view name = offered.substr(0, blank);
    if (!name.empty()) names.push_back(name);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (blank == std::string_view::npos) break;
    offered.remove_prefix(blank + 1);
  }
  // The client's order decides, not the broker's. Whole names are compared, so an offer of
  // AMQPLAIN does not match PLAIN.
  for (AuthMechanism m : wanted) {
    if (std::find(names.begin(), names.end(), MechanismName(m)) != names.end()) {
      return m;
    }
  }
  return std::nullopt;
}

std::string LoginResponse(AuthMechanism mechanism, std::string_view username,
                          std::string_view password) {
  using namespace std::string_literals;
  switch (mechanism) {
    case AuthMechanism::kPlain:
      // The s suffix keeps the zero bytes; a plain C string would end at the first one.
      return "\0"s + std::string(username) + "\0"s + std::string(password);
    case AuthMechanism::kAMQPlain: {
      std::string out;
      appendLongStringField(out, "LOGIN", username);
      appendLongStringField(out, "PASSWORD", password);
      return out;
    }
    case AuthMechanism::kExternal:
      return "\0*\0*"s;
  }
  return {};
}

Tuning Negotiate(int clientChannelMax, int clientHeartbeat, const amqp_connection_tune_t& server) {
  Tuning t;
  // A client value of 7 against 2047 gives 7, and 0 against 2047 gives 2047.
  t.channelMax = negotiateLimit(clientChannelMax, server.channel_max);
  if (t.channelMax == 0) t.channelMax = kDefaultChannelMax;
  t.frameMax = static_cast<int>(server.frame_max);
  t.heartbeatSeconds = negotiateLimit(clientHeartbeat, server.heartbeat);
  return t;
}

ClientProperties::ClientProperties() : version_(amqp_version()), platform_(platformName()) {
  capabilities_ = {trueEntry("connection.blocked"), trueEntry("consumer_cancel_notify"),
                   trueEntry("basic.nack"), trueEntry("publisher_confirms")};
  amqp_table_entry_t caps{};
  caps.key = amqp_cstring_bytes("capabilities");
  caps.value.kind = AMQP_FIELD_KIND_TABLE;
  // The table stores only the array's address, which is why the array is a member; a local one
  // would dangle once the constructor returns.
  caps.value.value.table = {static_cast<int>(capabilities_.size()), capabilities_.data()};
  entries_ = {longStringEntry("product", "AMQP 0.9.1 Client"), longStringEntry("version", version_),
              longStringEntry("platform", platform_), caps};
  table_ = {static_cast<int>(entries_.size()), entries_.data()};
}

}  // namespace rabbitmq
