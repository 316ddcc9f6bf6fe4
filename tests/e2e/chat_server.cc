#include "tests/e2e/chat_server.h"

#include <httplib.h>

#include "tests/standin/chat_standin.h"

namespace e2e {

ChatServer::ChatServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      requests_.push_back({req.path, req.get_header_value("Authorization"), req.body});
      if (!holdMarker_.empty() && req.body.find(holdMarker_) != std::string::npos) {
        holding_ = true;
        changed_.notify_all();
        // Waiting gives up mu_, so requests(), AwaitHeld() and Release() can still take it while
        // this reply is held.
        changed_.wait(lock, [this] { return holdMarker_.empty(); });
      }
    }
    const standin::Reply reply = standin::Answer(req.body);
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType.c_str());
  });
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back({req.path, req.get_header_value("Authorization"), req.body});
    res.status = req.path.ends_with("/models") ? modelsStatus_ : 404;
    res.set_content(res.status == 404 ? "" : modelsBody_, "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Bound already: requests queue in the backlog until the loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ChatServer::~ChatServer() {
  // A handler still waiting for its marker to clear would keep the join below from ever returning,
  // so held replies go first.
  Release();
  server_->stop();
  thread_.join();
}

std::string ChatServer::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1";
}

std::vector<ChatRequest> ChatServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ChatServer::Hold(const std::string& marker) {
  std::lock_guard<std::mutex> lock(mu_);
  holdMarker_ = marker;
}

bool ChatServer::AwaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return holding_; });
}

void ChatServer::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  holdMarker_.clear();
  changed_.notify_all();
}

void ChatServer::SetModels(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  modelsStatus_ = status;
  modelsBody_ = std::move(body);
}

}  // namespace e2e
