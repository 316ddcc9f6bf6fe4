#ifndef FITSWEEP_INTERNAL_SERVICES_CHAT_TEST_SERVER_H_
#define FITSWEEP_INTERNAL_SERVICES_CHAT_TEST_SERVER_H_

// A local stand-in for the chat-completions service, for tests: HTTP (or
// HTTPS) on a free loopback port, answering with whatever the test sets and
// recording every request it receives.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace services::testing {

// One request as the server received it.
struct CapturedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  httplib::Headers headers;
  std::string body;
  int remotePort = 0;
};

class ChatTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  ChatTestServer() : ChatTestServer(std::make_unique<httplib::Server>()) {}

  // HTTPS with the certificate and key in the given PEM files.
  ChatTestServer(const std::string& certFile, const std::string& keyFile)
      : ChatTestServer(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
    scheme_ = "https";
  }

  ~ChatTestServer() {
    Release();
    server_->stop();
    thread_.join();
  }

 private:
  explicit ChatTestServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        requests_.push_back({req.method, req.target, req.headers, req.body, req.remote_port});
        handler = handler_;
      }
      handler(req, res);
    };
    server_->Post(R"(/.*)", handle);
    server_->Get(R"(/.*)", handle);
    // Keep connections open for as many requests as a test sends, so that a
    // new connection always means the client opened one.
    server_->set_keep_alive_max_count(1000);
    // Idle connections are dropped soon, which bounds how long stopping
    // the server waits for them.
    server_->set_keep_alive_timeout(1);
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that is already running.
    while (!server_->is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Reply(200, "{}");
  }

 public:
  ChatTestServer(const ChatTestServer&) = delete;
  ChatTestServer& operator=(const ChatTestServer&) = delete;

  int port() const { return port_; }

  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string URL(const std::string& path = "/api/v1") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Every later request is answered with `status` and `body`.
  void Reply(int status, std::string body) {
    Handle([status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  void Handle(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  // Blocks the calling handler until Release() or `limit` passes, whichever
  // comes first; lets a test hold a reply back without slowing teardown.
  void Stall(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    released_cv_.wait_for(lock, limit, [this] { return released_; });
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

  std::vector<CapturedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // The client ports that requests came from: one per TCP connection.
  std::set<int> ClientPorts() const {
    std::set<int> ports;
    for (const CapturedRequest& r : Requests()) ports.insert(r.remotePort);
    return ports;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<CapturedRequest> requests_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

}  // namespace services::testing

#endif  // FITSWEEP_INTERNAL_SERVICES_CHAT_TEST_SERVER_H_
