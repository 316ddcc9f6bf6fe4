// The broker part of the dry check. It asks for each of the topology's
// names with a passive declaration, which creates nothing, then declares the
// topology as every run does: only that shows whether the account may.
#include <amqp.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/fitsweep/check.h"
#include "common/quote.h"
#include "infrastructure/rabbitmq/connection.h"
#include "infrastructure/rabbitmq/topology.h"
#include "infrastructure/rabbitmq/url.h"

namespace fitsweep {

CheckResult CheckBroker(const std::string& url) {
  auto uri = rabbitmq::ParseURI(url);
  if (!uri) return {false, "broker", "RABBITMQ_URL: " + uri.error().message()};
  // Where it connects, without the password.
  const std::string where = (uri->username.empty() ? "" : uri->username + "@") + uri->host + ":" +
                            std::to_string(uri->port) + " vhost " + common::Quote(uri->vhost);
  auto fail = [&](const std::string& why) {
    return CheckResult{false, "broker", where + ": " + why};
  };

  auto conn = rabbitmq::Connection::Open(*uri);
  if (!conn) return fail(conn.error().message());

  const std::vector<rabbitmq::Entity> entities = rabbitmq::TopologyEntities();

  std::vector<std::string> missing;
  amqp_channel_t channel = 0;
  for (const rabbitmq::Entity& e : entities) {
    auto found = rabbitmq::Exists(**conn, ++channel, e);
    if (!found) {
      (*conn)->Close();
      return fail(found.error().message());
    }
    if (!*found) missing.push_back(e.name);
  }
  std::string list;
  for (const std::string& name : missing) list += (list.empty() ? "" : ", ") + name;
  const std::string found = missing.empty() ? "both exchanges and all 10 queues exist"
                            : missing.size() == entities.size()
                                ? "none of the exchanges and queues existed"
                                : "missing " + list;

  // A run declares everything, present or not; refused rights or other
  // arguments fail it there.
  common::Status declared = (*conn)->OpenChannel(++channel);
  if (declared) declared = rabbitmq::setupInfrastructure(**conn, channel);
  (*conn)->Close();
  if (!declared) {
    return fail(found + ", and declaring them as a run does failed: " + declared.error().message());
  }
  if (missing.empty()) return {true, "broker", where + ": " + found};
  return {true, "broker", where + ": " + found + "; declared as every run does"};
}

}  // namespace fitsweep
