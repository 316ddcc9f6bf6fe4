#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_URL_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_URL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace rabbitmq {

// The login mechanisms this client can answer.
enum class AuthMechanism { kPlain, kAMQPlain, kExternal };

// The name a mechanism carries on the wire ("PLAIN", "AMQPLAIN", "EXTERNAL").
std::string_view MechanismName(AuthMechanism mechanism);

// Everything an AMQP URL decides about a connection.
struct URI {
  bool tls = false;  // "amqps"
  std::string host = "localhost";
  int port = 5672;
  std::string username;  // percent-decoded; empty without user-info
  std::string password;  // percent-decoded; never shown anywhere
  std::string vhost = "/";
  int heartbeatSeconds = 10;  // the heartbeat the client proposes
  std::chrono::milliseconds connectionTimeout{30000};
  int channelMax = 0;  // 0: no proposal
  std::vector<AuthMechanism> authMechanisms{AuthMechanism::kPlain};
  // TLS only; empty means "not given".
  std::string caCertFile;
  std::string certFile;
  std::string keyFile;
  std::string serverName;  // defaults to `host`
};

// Takes an AMQP URL apart. Fails with "URI must not contain whitespace" when
// it holds a blank, "AMQP scheme must be either 'amqp://' or 'amqps://'" for
// any other scheme, "unsupported auth_mechanism: <value>" for a mechanism
// other than PLAIN, AMQPLAIN and EXTERNAL, and with a short description when a
// part or a query value that counts does not parse, or when an "@" follows
// the authority (a "/", "?" or "#" left unescaped in the user-info). Numeric
// query values are decimal integers with an optional sign; query keys that
// carry no setting are ignored, whatever they hold. No error text repeats the URL
// or any part of its user-info.
common::Result<URI> ParseURI(std::string_view url);

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_URL_H_
