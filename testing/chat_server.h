#ifndef FITSWEEP_TESTS_E2E_FAULTY_CHAT_SERVER_H_
#define FITSWEEP_TESTS_E2E_FAULTY_CHAT_SERVER_H_

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A chat-completions stand-in on bare sockets, so that it can break the
// connection the way a network or a failing proxy does, which an HTTP
// library won't. Requests are answered like the ordinary stand-in, on
// kept-alive connections, unless the request's body holds one of:
//   [standin:reset]  the connection is reset once the request is in,
//                    before any reply
//   [standin:cut]    the status line, the headers and half of the body are
//                    sent, then the connection is closed
class FaultyChatServer {
 public:
  FaultyChatServer();
  ~FaultyChatServer();
  FaultyChatServer(const FaultyChatServer&) = delete;
  FaultyChatServer& operator=(const FaultyChatServer&) = delete;

  // The base URL to give the command, e.g. http://127.0.0.1:PORT/api/v1.
  std::string baseURL() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace e2e

#endif  // FITSWEEP_TESTS_E2E_FAULTY_CHAT_SERVER_H_
