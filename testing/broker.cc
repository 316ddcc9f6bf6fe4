#include "infrastructure/rabbitmq/test_broker.h"

#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/log.h"

namespace rabbitmq::testing_support {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string Text(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

void Check(amqp_rpc_reply_t r, const char* what) {
  ASSERT_EQ(r.reply_type, AMQP_RESPONSE_NORMAL) << what << " failed";
}

// Runs `command` through the shell and returns its standard output; fails
// the test when it exits non-zero.
std::string Shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return "";
  }
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ":\n" << out;
  return out;
}

// The value of `name` in the "export NAME='value'" lines of
// scripts/test-rabbitmq start.
std::string Exported(const std::string& exports, const std::string& name) {
  const std::string key = "export " + name + "='";
  const std::size_t at = exports.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return exports.substr(from, exports.find('\'', from) - from);
}

// Folders made by scripts/test-rabbitmq hold only safe characters.
std::string WithDir(const std::string& dir, const std::string& command) {
  return "FITSWEEP_RABBITMQ_DIR='" + dir + "' " + command;
}

}  // namespace

std::string RequireEnv(const char* name) {
  const std::string value = Env(name);
  EXPECT_FALSE(value.empty()) << name << " is not set: run scripts/test, or eval "
                              << "\"$(scripts/test-rabbitmq start)\" first";
  return value;
}

void BrokerTest::SetUp() {
  port_ = Env("FITSWEEP_TEST_AMQP_PORT");
  if (port_.empty() || Env("FITSWEEP_TEST_RABBITMQCTL").empty()) {
    GTEST_FAIL() << "FITSWEEP_TEST_AMQP_PORT and FITSWEEP_TEST_RABBITMQCTL are not set: run "
                    "scripts/test, or eval \"$(scripts/test-rabbitmq start)\" first";
  }
}

std::string BrokerTest::URL(const std::string& vhost, const std::string& query) const {
  std::string url = "amqp://guest:guest@127.0.0.1:" + port_ + "/" + vhost;
  if (!query.empty()) url += "?" + query;
  return url;
}

std::string Ctl(const std::string& args) {
  return Shell(Env("FITSWEEP_TEST_RABBITMQCTL") + " " + args + " 2>&1");
}

OwnNode::OwnNode(const std::string& script) : script_(script) {
  const std::string exports = Shell("'" + script_ + "' start");
  dir_ = Exported(exports, "FITSWEEP_RABBITMQ_DIR");
  url_ = Exported(exports, "FITSWEEP_TEST_AMQP_URL");
  EXPECT_FALSE(dir_.empty() || url_.empty()) << "no node: " << exports;
}

OwnNode::~OwnNode() { Stop(); }

void OwnNode::Stop() {
  if (dir_.empty()) return;
  Shell(WithDir(dir_, "'" + script_ + "' stop"));
  dir_.clear();
}

ScratchVhost::ScratchVhost(const std::string& tag)
    : name_("fitsweep-" + tag + "-" + std::to_string(::getpid())) {
  Ctl("add_vhost " + name_);
  Ctl("set_permissions -p " + name_ + " guest '.*' '.*' '.*'");
}

ScratchVhost::~ScratchVhost() { Ctl("delete_vhost " + name_); }

LogCapture::LogCapture() {
  common::SetLogSink([this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() { common::SetLogSink({}); }

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() {
  std::vector<std::string> out;
  for (std::string line : Lines()) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters; drop the newline too.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

Consumer::Consumer(const std::string& port, const std::string& vhost)
    : conn_(amqp_new_connection()) {
  amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
  EXPECT_EQ(amqp_socket_open(socket, "127.0.0.1", std::stoi(port)), AMQP_STATUS_OK);
  Check(amqp_login(conn_, vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"),
        "login");
  amqp_channel_open(conn_, 1);
  Check(amqp_get_rpc_reply(conn_), "channel.open");
}

Consumer::~Consumer() {
  amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

std::string Consumer::BindTemporaryQueue(const std::string& exchange,
                                         const std::string& routingKey) {
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  Check(amqp_get_rpc_reply(conn_), "queue.declare");
  if (ok == nullptr) return "";
  const std::string queue = Text(ok->queue);
  amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(routingKey.c_str()), amqp_empty_table);
  Check(amqp_get_rpc_reply(conn_), "queue.bind");
  return queue;
}

void Consumer::DeclarePlainQueue(const std::string& name) {
  amqp_queue_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0, amqp_empty_table);
  Check(amqp_get_rpc_reply(conn_), "queue.declare");
}

std::optional<Received> Consumer::Get(const std::string& queue, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      ADD_FAILURE() << "basic.get failed";
      return std::nullopt;
    }
    if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
      const auto* ok = static_cast<const amqp_basic_get_ok_t*>(r.reply.decoded);
      Received got;
      got.exchange = Text(ok->exchange);
      got.routingKey = Text(ok->routing_key);
      amqp_message_t message;
      if (amqp_read_message(conn_, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) {
        ADD_FAILURE() << "reading the message failed";
        return std::nullopt;
      }
      got.flags = message.properties._flags;
      got.contentType = Text(message.properties.content_type);
      got.deliveryMode = message.properties.delivery_mode;
      got.timestamp = message.properties.timestamp;
      got.body = Text(message.body);
      amqp_destroy_message(&message);
      amqp_maybe_release_buffers(conn_);
      return got;
    }
    amqp_maybe_release_buffers(conn_);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

StallingRelay::StallingRelay(int brokerPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(listener_, 1), 0);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, brokerPort] { Serve(brokerPort); });
}

StallingRelay::~StallingRelay() {
  done_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      t = std::move(threads_.back());
      threads_.pop_back();
    }
    t.join();
  }
  std::lock_guard lock(mu_);
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

void StallingRelay::Serve(int brokerPort) {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(brokerPort));
  std::lock_guard lock(mu_);
  sockets_ = {client, broker};
  if (done_ || ::connect(broker, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  threads_.emplace_back([this, client, broker] { Pump(client, broker); });
  threads_.emplace_back([this, client, broker] { Pump(broker, client); });
}

void StallingRelay::Pump(int from, int to) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    if (stalled_) continue;  // swallowed by the silent network
    if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace rabbitmq::testing_support
