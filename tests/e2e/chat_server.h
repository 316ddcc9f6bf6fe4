#ifndef FITSWEEP_TESTS_E2E_CHAT_SERVER_H_
#define FITSWEEP_TESTS_E2E_CHAT_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace e2e {

// One request as the stand-in received it.
struct ChatRequest {
  std::string path;
  std::string authorization;
  std::string body;
};

// The chat-completions stand-in, served from a thread of the test process on
// a free loopback port, recording every request. A test can hold a reply
// back, to act while the command waits for it.
class ChatServer {
 public:
  ChatServer();
  ~ChatServer();

  // The base URL to give the command, e.g. http://127.0.0.1:PORT/api/v1.
  std::string baseURL() const;
  std::vector<ChatRequest> requests();

  // From now on, the reply to a request whose body contains `marker` waits
  // until Release().
  void Hold(const std::string& marker);

  // Waits until a request that Hold() holds has arrived; false when none
  // came within `limit`.
  bool AwaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Lets the held replies go, and every later one at once.
  void Release();

  // From now on, GET <base>/models is answered with `status` and `body`.
  // Until then it lists the one model "test/model".
  void SetModels(int status, std::string body);

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ChatRequest> requests_;
  std::condition_variable changed_;
  std::string holdMarker_;  // empty: nothing is held
  bool holding_ = false;    // a reply waits for Release()
  int modelsStatus_ = 200;
  std::string modelsBody_ = R"({"data":[{"id":"test/model","object":"model"}],"object":"list"})";
};

}  // namespace e2e

#endif  // FITSWEEP_TESTS_E2E_CHAT_SERVER_H_
