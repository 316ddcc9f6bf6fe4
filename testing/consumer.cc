#include "tests/e2e/cv_queue.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace e2e {
namespace {

std::string Str(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

void Check(amqp_connection_state_t c, const char* what) {
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    ADD_FAILURE() << what << " failed";
    std::fprintf(stderr, "%s failed\n", what);
  }
}

}  // namespace

struct CvQueue::Conn {
  amqp_connection_state_t state = amqp_new_connection();
  bool open = false;
  ~Conn() {
    if (open) {
      amqp_channel_close(state, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(state);
  }
};

CvQueue::CvQueue(const std::string& url, const std::string& name)
    : conn_(std::make_unique<Conn>()), queue_(name) {
  static std::atomic<int> counter{0};
  const bool own = name.empty();
  if (own) {
    queue_ = "e2e.cv.analyze." + std::to_string(getpid()) + "." + std::to_string(counter++);
  }

  std::string copy = url;
  amqp_connection_info info;
  if (amqp_parse_url(copy.data(), &info) != AMQP_STATUS_OK) {
    ADD_FAILURE() << "bad broker URL for the test queue";
    return;
  }
  amqp_connection_state_t c = conn_->state;
  amqp_socket_t* socket = amqp_tcp_socket_new(c);
  if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    ADD_FAILURE() << "cannot reach the test broker";
    return;
  }
  conn_->open = true;
  // rabbitmq-c reads the path "/" as the empty vhost; the broker's default is "/".
  const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;
  amqp_login(c, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  amqp_channel_open(c, 1);
  Check(c, "channel.open");
  amqp_exchange_declare(c, 1, amqp_cstring_bytes("scraper_exchange"), amqp_cstring_bytes("topic"),
                        0, 1, 0, 0, amqp_empty_table);
  Check(c, "exchange.declare");
  amqp_queue_declare(c, 1, amqp_cstring_bytes(queue_.c_str()), /*passive=*/0,
                     /*durable=*/!own, /*exclusive=*/own, /*auto_delete=*/own, amqp_empty_table);
  Check(c, "queue.declare");
  amqp_queue_bind(c, 1, amqp_cstring_bytes(queue_.c_str()), amqp_cstring_bytes("scraper_exchange"),
                  amqp_cstring_bytes("cv.analyze"), amqp_empty_table);
  Check(c, "queue.bind");
}

CvQueue::~CvQueue() = default;

std::vector<Delivered> CvQueue::Drain() {
  std::vector<Delivered> out;
  if (!conn_->open) return out;
  amqp_connection_state_t c = conn_->state;
  for (;;) {
    amqp_maybe_release_buffers(c);
    const amqp_rpc_reply_t r = amqp_basic_get(c, 1, amqp_cstring_bytes(queue_.c_str()), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) break;
    const auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
    Delivered d;
    d.exchange = Str(ok->exchange);
    d.routingKey = Str(ok->routing_key);
    amqp_message_t message;
    if (amqp_read_message(c, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
    d.body = Str(message.body);
    const amqp_basic_properties_t& p = message.properties;
    d.propertyFlags = p._flags;
    if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) d.contentType = Str(p.content_type);
    if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) d.deliveryMode = p.delivery_mode;
    if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) d.timestamp = p.timestamp;
    amqp_destroy_message(&message);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace e2e
