#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_TLS_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_TLS_H_

#include <amqp.h>

#include "common/error.h"
#include "infrastructure/rabbitmq/url.h"

namespace rabbitmq {

// Prepares a rabbitmq-c TLS socket from the URL: peer verification on, the
// broker's certificate checked against `uri.serverName` (which is also sent
// as the TLS server name unless it is an IP address), trusted authorities
// from "cacertfile" or else the system's store, and the client certificate
// when both "certfile" and "keyfile" are given. `uri` must outlive the
// socket's handshake. Fails with "create TLS config from URI: ..." around
// "read CA certificate: ...", "load system certificates: ..." or "load client
// certificate: ...".
common::Status ConfigureTLS(amqp_socket_t* socket, const URI& uri);

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_TLS_H_
