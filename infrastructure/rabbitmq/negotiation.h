#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_NEGOTIATION_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_NEGOTIATION_H_

#include <amqp.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/rabbitmq/url.h"

namespace rabbitmq {

// Picks the first mechanism of `wanted` that the broker lists in `offered`
// (names separated by blanks), or nothing when none is offered.
std::optional<AuthMechanism> ChooseMechanism(std::string_view offered,
                                             const std::vector<AuthMechanism>& wanted);

// The login response of `mechanism`: PLAIN "\0user\0password", AMQPLAIN the
// LOGIN and PASSWORD field table without its leading length, EXTERNAL
// "\0*\0*". Holds the password: never log it.
std::string LoginResponse(AuthMechanism mechanism, std::string_view username,
                          std::string_view password);

// The limits fixed from connection.tune.
struct Tuning {
  int channelMax = 0;        // never zero: 2047 when neither side limits
  int frameMax = 0;          // the broker's value; zero means unlimited
  int heartbeatSeconds = 0;  // zero turns heartbeats off
};

// Applies the tune rules to the client's proposals and the broker's values.
Tuning Negotiate(int clientChannelMax, int clientHeartbeat, const amqp_connection_tune_t& server);

// The client-properties field table sent in connection.start-ok: product,
// version, platform and the capabilities table. Its entries point into the
// object, so it can neither be copied nor moved.
class ClientProperties {
 public:
  ClientProperties();
  ClientProperties(const ClientProperties&) = delete;
  ClientProperties& operator=(const ClientProperties&) = delete;

  const amqp_table_t& Table() const { return table_; }

 private:
  std::string version_;
  std::string platform_;
  std::array<amqp_table_entry_t, 4> capabilities_;
  std::array<amqp_table_entry_t, 4> entries_;
  amqp_table_t table_;
};

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_NEGOTIATION_H_
