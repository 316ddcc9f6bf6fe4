#include "testing/consumer.h"

#include <amqp_tcp_socket.h>

#include <thread>

namespace fitsweep_testing {
namespace {

std::string Text(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

}  // namespace

common::Result<std::unique_ptr<Consumer>> Consumer::Connect(const std::string& url) {
  std::string copy = url;
  amqp_connection_info info;
  if (amqp_parse_url(copy.data(), &info) != AMQP_STATUS_OK) {
    return common::Fail("bad broker URL for the consumer");
  }
  std::unique_ptr<Consumer> consumer(new Consumer(amqp_new_connection()));
  amqp_socket_t* socket = amqp_tcp_socket_new(consumer->conn_);
  if (socket == nullptr || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    return common::Fail("cannot reach the broker at " + std::string(info.host) + ":" +
                        std::to_string(info.port));
  }
  // rabbitmq-c reads the path "/" as the empty vhost; the broker's default is "/".
  const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;
  if (amqp_login(consumer->conn_, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user,
                 info.password)
          .reply_type != AMQP_RESPONSE_NORMAL) {
    return common::Fail("login failed");
  }
  amqp_channel_open(consumer->conn_, 1);
  if (auto s = consumer->Check("channel.open"); !s) return common::Fail(s.error());
  consumer->open_ = true;
  return consumer;
}

Consumer::~Consumer() {
  if (open_) {
    amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(conn_);
}

common::Status Consumer::Check(const char* what) {
  if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) {
    return common::Fail(std::string(what) + " failed");
  }
  return {};
}

common::Result<std::string> Consumer::BindQueue(const std::string& exchange,
                                                const std::string& routingKey,
                                                const std::string& name) {
  amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"),
                        /*passive=*/0, /*durable=*/1,
                        /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  if (auto s = Check("exchange.declare"); !s) return common::Fail(s.error());
  const bool own = name.empty();
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(
      conn_, 1, amqp_cstring_bytes(name.c_str()), /*passive=*/0,
      /*durable=*/!own, /*exclusive=*/own, /*auto_delete=*/own, amqp_empty_table);
  if (auto s = Check("queue.declare"); !s || ok == nullptr)
    return common::Fail("queue.declare failed");
  const std::string queue = Text(ok->queue);
  amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(routingKey.c_str()), amqp_empty_table);
  if (auto s = Check("queue.bind"); !s) return common::Fail(s.error());
  return queue;
}

common::Status Consumer::DeclarePlainQueue(const std::string& name) {
  amqp_queue_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), /*passive=*/0, /*durable=*/1,
                     /*exclusive=*/0, /*auto_delete=*/0, amqp_empty_table);
  return Check("queue.declare");
}

common::Result<std::optional<Received>> Consumer::Get(const std::string& queue,
                                                      std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    amqp_maybe_release_buffers(conn_);
    const amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return common::Fail("basic.get failed");
    if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
      const auto* ok = static_cast<const amqp_basic_get_ok_t*>(r.reply.decoded);
      Received got;
      got.exchange = Text(ok->exchange);
      got.routingKey = Text(ok->routing_key);
      amqp_message_t message;
      if (amqp_read_message(conn_, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) {
        return common::Fail("reading the message failed");
      }
      const amqp_basic_properties_t& p = message.properties;
      got.flags = p._flags;
      if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) got.contentType = Text(p.content_type);
      if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) got.deliveryMode = p.delivery_mode;
      if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) got.timestamp = p.timestamp;
      if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) got.messageId = Text(p.message_id);
      got.body = Text(message.body);
      amqp_destroy_message(&message);
      return got;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

common::Result<std::vector<Received>> Consumer::Drain(const std::string& queue) {
  std::vector<Received> all;
  for (;;) {
    auto got = Get(queue, std::chrono::milliseconds(0));
    if (!got) return common::Fail(got.error());
    if (!*got) return all;
    all.push_back(std::move(**got));
  }
}

}  // namespace fitsweep_testing
