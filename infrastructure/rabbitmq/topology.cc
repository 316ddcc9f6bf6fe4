#include "infrastructure/rabbitmq/topology.h"

#include <deque>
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

// Adds a source queue's four steps: its dead-letter queue and binding, then
// the queue itself with `arguments` and its binding.
void AddPair(Declarations& batch, std::string_view queue, const amqp_table_t& arguments) {
  const std::string name(queue);
  const std::string dlq = DeadLetterQueueName(queue);
  batch.Queue(dlq, true, false, false, amqp_empty_table,
              "error declaring dead letter queue " + dlq);
  batch.Bind(dlq, name, kDeadLetterExchange, "error binding dead letter queue " + dlq);
  batch.Queue(name, true, false, false, arguments, "error declaring queue " + name);
  batch.Bind(name, name, kScraperExchange, "error binding queue " + name);
}

}  // namespace

common::Status setupInfrastructure(Channel& channel) {
  // The argument tables point into these, which outlive the batch.
  std::deque<SourceQueueArguments> arguments;
  Declarations batch;
  batch.Exchange(kDeadLetterExchange, "direct", true, false, amqp_empty_table,
                 "error declaring dead letter exchange");
  batch.Exchange(kScraperExchange, "topic", true, false, amqp_empty_table,
                 "error declaring exchange");
  for (std::string_view queue : kSourceQueues) {
    AddPair(batch, queue, arguments.emplace_back(queue).table());
  }
  return channel.DeclareAll(batch);
}

}  // namespace rabbitmq
