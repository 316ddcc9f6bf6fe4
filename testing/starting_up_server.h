#ifndef FITSWEEP_TESTING_STARTING_UP_SERVER_H_
#define FITSWEEP_TESTING_STARTING_UP_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fitsweep_testing {

// Stands on the port of a stopped PostgreSQL server and turns each
// connection attempt away as a server that is still starting up does:
// it reads the start-up message and answers "FATAL: the database system is
// starting up" (SQLSTATE 57P03). The attempts give a test a way to know
// where the client is: the attempt numbered `held` (counted from 1) gets
// its answer only at Release(). Once that attempt has arrived the port is
// free again for the real server; the held attempt stays connected.
class StartingUpServer {
 public:
  StartingUpServer(int port, int held);
  ~StartingUpServer();
  StartingUpServer(const StartingUpServer&) = delete;
  StartingUpServer& operator=(const StartingUpServer&) = delete;

  // Waits until the held attempt has arrived; false when it didn't within
  // `limit`.
  bool AwaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Answers the held attempt.
  void Release();

 private:
  void Serve(int held);

  std::mutex mu_;
  int listener_ = -1;  // closed by the serving thread
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_STARTING_UP_SERVER_H_
