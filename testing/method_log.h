#ifndef FITSWEEP_TESTING_METHOD_LOG_H_
#define FITSWEEP_TESTING_METHOD_LOG_H_

// The AMQP methods that passed a relay, in both directions.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/relay.h"

namespace fitsweep_testing {

// Reads the AMQP 0-9-1 frames of one connection as they pass a Relay (see
// Tap()) and keeps the method frames of both directions in the order seen.
// Heartbeats, content headers and bodies are skipped. Thread-safe.
class MethodLog {
 public:
  // One method frame.
  struct Method {
    bool fromClient;
    std::uint16_t channel;
    std::uint32_t id;  // class id << 16 | method id, as rabbitmq-c numbers them

    bool operator==(const Method&) const = default;
  };

  MethodLog() = default;
  MethodLog(const MethodLog&) = delete;
  MethodLog& operator=(const MethodLog&) = delete;

  // A tap for a Relay that feeds this log; the log must outlive the relay.
  Relay::Tap Tap();

  // The methods seen so far, oldest first.
  std::vector<Method> Methods() const;

 private:
  void feed(bool fromClient, std::string_view bytes);

  mutable std::mutex mu_;
  // Bytes of a frame not yet complete, per direction (0: from the server).
  std::string pending_[2];
  // The client opens with the 8-byte protocol header, which is no frame.
  bool headerSkipped_ = false;
  std::vector<Method> methods_;
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_METHOD_LOG_H_
