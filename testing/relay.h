#ifndef FITSWEEP_TESTING_RELAY_H_
#define FITSWEEP_TESTING_RELAY_H_

// A network between a client and a server that a test can watch, make go
// silent or break.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fitsweep_testing {

// A TCP relay on a free loopback port between one client and the server on
// loopback port `serverPort`. Aborts the process when it can't listen.
class Relay {
 public:
  // Sees the bytes of each read, from the client when `fromClient`, before
  // they are passed on; called from the relay's threads, one per direction.
  // Since a reply is seen before the client can have it, what the tap sees
  // keeps the order in which each side could react to the other.
  using Tap = std::function<void(bool fromClient, std::string_view bytes)>;

  explicit Relay(int serverPort, Tap tap = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }

  // From now on nothing passes in either direction, yet both sockets stay
  // open, as with a network that stops delivering.
  void Stall() { stalled_ = true; }

  // Once `bytes` more bytes have come from the client, resets the client's
  // connection as a peer does that closes with SO_LINGER 0 (the client's
  // next write fails with "Connection reset by peer") and ends the
  // server's.
  void ResetAfter(std::int64_t bytes) { resetBudget_ = bytes; }

  // From now on the server's AMQP method frames numbered `method` (class id
  // << 16 | method id, as rabbitmq-c numbers them) are held back for good;
  // every other frame passes. Call before the client connects.
  void HoldFromServer(std::uint32_t method) { holdMethod_ = method; }

  // How many frames have been held back so far.
  int held() const { return held_; }

 private:
  void serve(int serverPort);
  void pump(int from, int to, bool fromClient);
  // Passes the whole frames of `pending` on to `to`, except held ones, and
  // keeps the rest of a frame that is not complete yet; false when the send
  // failed.
  bool passFrames(std::string& pending, int to);

  const Tap tap_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> done_{false};
  // Bytes from the client still to pass before the reset; negative: none
  // is armed.
  std::atomic<std::int64_t> resetBudget_{-1};
  std::atomic<std::uint32_t> holdMethod_{0};  // 0: nothing is held
  std::atomic<int> held_{0};
  std::vector<int> sockets_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_RELAY_H_
