#ifndef FITSWEEP_TESTS_E2E_CHAT_SERVER_H_
#define FITSWEEP_TESTS_E2E_CHAT_SERVER_H_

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
// a free loopback port, recording every request.
class ChatServer {
 public:
  ChatServer();
  ~ChatServer();

  // The base URL to give the command, e.g. http://127.0.0.1:PORT/api/v1.
  std::string baseURL() const;
  std::vector<ChatRequest> requests();

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ChatRequest> requests_;
};

}  // namespace e2e

#endif  // FITSWEEP_TESTS_E2E_CHAT_SERVER_H_
