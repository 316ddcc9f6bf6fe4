// Binds or empties a queue on "scraper_exchange" / "cv.analyze", for the demo:
//
//   cv-queue bind  <amqp-url> <queue>   declare a durable queue and bind it
//   cv-queue drain <amqp-url> <queue>   print every message in it, one a line
#include <cstdio>
#include <ctime>
#include <string>

#include "infrastructure/rabbitmq/message.h"
#include "testing/consumer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: cv-queue bind|drain <amqp-url> <queue>\n");
    return 2;
  }
  const std::string verb = argv[1];
  auto consumer = fitsweep_testing::Consumer::Connect(argv[2]);
  if (!consumer) {
    std::fprintf(stderr, "cv-queue: %s\n", consumer.error().message().c_str());
    return 1;
  }
  auto queue = (*consumer)->BindQueue(std::string(rabbitmq::kCvAnalysisExchange),
                                      std::string(rabbitmq::kCvAnalysisRoutingKey), argv[3]);
  if (!queue) {
    std::fprintf(stderr, "cv-queue: %s\n", queue.error().message().c_str());
    return 1;
  }
  if (verb != "drain") return 0;
  auto messages = (*consumer)->Drain(*queue);
  if (!messages) {
    std::fprintf(stderr, "cv-queue: %s\n", messages.error().message().c_str());
    return 1;
  }
  for (const fitsweep_testing::Received& m : *messages) {
    const std::time_t ts = static_cast<std::time_t>(m.timestamp);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&ts));
    std::printf("%s  exchange=%s routingKey=%s content-type=%s delivery-mode=%d timestamp=%s%s\n",
                m.body.c_str(), m.exchange.c_str(), m.routingKey.c_str(), m.contentType.c_str(),
                m.deliveryMode, when,
                m.messageId.empty() ? "" : (" message-id=" + m.messageId).c_str());
  }
  return 0;
}
