#ifndef FITSWEEP_TESTING_RELAY_H_
#define FITSWEEP_TESTING_RELAY_H_

// A network between a client and a server that a test can make go silent.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace fitsweep_testing {

// A TCP relay on a free loopback port between one client and the server on
// loopback port `serverPort`. After Stall() nothing passes in either
// direction, yet both sockets stay open, as with a network that stops
// delivering. Aborts the process when it can't listen.
class StallingRelay {
 public:
  explicit StallingRelay(int serverPort);
  ~StallingRelay();
  StallingRelay(const StallingRelay&) = delete;
  StallingRelay& operator=(const StallingRelay&) = delete;

  int port() const { return port_; }
  void Stall() { stalled_ = true; }

 private:
  void Serve(int serverPort);
  void Pump(int from, int to);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> done_{false};
  std::vector<int> sockets_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_RELAY_H_
