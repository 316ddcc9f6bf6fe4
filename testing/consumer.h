#ifndef FITSWEEP_TESTS_E2E_CV_QUEUE_H_
#define FITSWEEP_TESTS_E2E_CV_QUEUE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// One message taken from the queue, with the properties that were set.
struct Delivered {
  std::string exchange;
  std::string routingKey;
  std::string body;
  std::uint32_t propertyFlags = 0;
  std::string contentType;
  int deliveryMode = 0;
  std::uint64_t timestamp = 0;
};

// A queue bound to "scraper_exchange" with "cv.analyze" on the broker at
// `url` (an amqp:// URL with an account). It declares the exchange the way
// the command does, so either may come first. Without a `name` the queue is
// the test's own (generated name, exclusive, gone with the connection); with
// one it is durable and outlives this object.
class CvQueue {
 public:
  explicit CvQueue(const std::string& url, const std::string& name = "");
  ~CvQueue();

  // Every message that has reached the queue so far, in order.
  std::vector<Delivered> Drain();

 private:
  struct Conn;
  std::unique_ptr<Conn> conn_;
  std::string queue_;
};

}  // namespace e2e

#endif  // FITSWEEP_TESTS_E2E_CV_QUEUE_H_
