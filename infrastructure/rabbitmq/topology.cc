#include "infrastructure/rabbitmq/topology.h"

#include <string>

#include "infrastructure/rabbitmq/bytes.h"

namespace rabbitmq {
namespace {

constexpr std::int64_t kMessageTTLMillis = 86400000;  // one day
constexpr std::int32_t kMaxRetries = 3;

// The arguments of one source queue; the entries point into `queue`'s text.
class SourceQueueArguments {
 public:
  explicit SourceQueueArguments(std::string_view queue) {
    entries_[0] = Entry("x-dead-letter-exchange", AMQP_FIELD_KIND_UTF8);  // 'S'
    entries_[0].value.value.bytes = Bytes(kDeadLetterExchange);
    entries_[1] = Entry("x-dead-letter-routing-key", AMQP_FIELD_KIND_UTF8);
    entries_[1].value.value.bytes = Bytes(queue);
    entries_[2] = Entry("x-message-ttl", AMQP_FIELD_KIND_I64);  // 'l'
    entries_[2].value.value.i64 = kMessageTTLMillis;
    entries_[3] = Entry("x-max-retries", AMQP_FIELD_KIND_I32);  // 'I'
    entries_[3].value.value.i32 = kMaxRetries;
  }
  SourceQueueArguments(const SourceQueueArguments&) = delete;
  SourceQueueArguments& operator=(const SourceQueueArguments&) = delete;

  amqp_table_t table() { return {static_cast<int>(entries_.size()), entries_.data()}; }

 private:
  static amqp_table_entry_t Entry(const char* key, amqp_field_value_kind_t kind) {
    amqp_table_entry_t e{};
    e.key = amqp_cstring_bytes(key);
    e.value.kind = static_cast<std::uint8_t>(kind);
    return e;
  }

  std::array<amqp_table_entry_t, 4> entries_;
};

common::Status DeclarePair(Channel& channel, std::string_view queue) {
  const std::string name(queue);
  const std::string dlq = name + "_dlq";
  if (auto s = channel.DeclareQueue(dlq, true, false, false, amqp_empty_table); !s) {
    return common::Fail(common::Error::WrapText("error declaring dead letter queue " + dlq, s.error()));
  }
  if (auto s = channel.BindQueue(dlq, name, kDeadLetterExchange); !s) {
    return common::Fail(common::Error::WrapText("error binding dead letter queue " + dlq, s.error()));
  }
  SourceQueueArguments arguments(queue);
  if (auto s = channel.DeclareQueue(name, true, false, false, arguments.table()); !s) {
    return common::Fail(common::Error::WrapText("error declaring queue " + name, s.error()));
  }
  if (auto s = channel.BindQueue(name, name, kScraperExchange); !s) {
    return common::Fail(common::Error::WrapText("error binding queue " + name, s.error()));
  }
  return {};
}

}  // namespace

common::Status setupInfrastructure(Channel& channel) {
  if (auto s = channel.DeclareExchange(kDeadLetterExchange, "direct", true, false,
                                       amqp_empty_table);
      !s) {
    return common::Fail(common::Error::WrapText("error declaring dead letter exchange", s.error()));
  }
  if (auto s = channel.DeclareExchange(kScraperExchange, "topic", true, false,
                                       amqp_empty_table);
      !s) {
    return common::Fail(common::Error::WrapText("error declaring exchange", s.error()));
  }
  for (std::string_view queue : kSourceQueues) {
    if (auto s = DeclarePair(channel, queue); !s) return s;
  }
  return {};
}

}  // namespace rabbitmq
