#ifndef FITSWEEP_INTERNAL_SERVICES_CHAT_H_
#define FITSWEEP_INTERNAL_SERVICES_CHAT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "internal/domain/usage.h"

namespace services {

// The settings of one chat-completions exchange; the caller fills them.
struct ChatClient {
  // The service's base URL, for example "https://openrouter.ai/api/v1".
  std::string BaseURL;
  // Sent as a bearer token. Never written to a log or an error text.
  std::string APIKey;
  // Limit on the whole exchange, from connecting to the end of the reply's
  // body. Zero means no limit.
  std::chrono::milliseconds Timeout{0};
  // Encoded JSON sent as the request's "response_format" member, after
  // "model"; empty sends no such member.
  std::string responseFormat{};
};

// A function that the model asks to call, as the reply gives it.
struct ChatToolCallFunction {
  std::string Name;
  std::string Arguments;
};

struct ChatToolCall {
  std::string ID;
  std::string Type;
  ChatToolCallFunction Function;
};

// One message of a request or a reply. A request sends only Role and
// Content; the other fields are read from replies.
struct ChatMessage {
  std::string Role{};
  std::string Content{};
  std::string Name{};
  std::string ToolCallID{};
  // Decoded only so that a malformed list fails the reply; nothing uses it.
  std::vector<ChatToolCall> ToolCalls{};
};

struct ChatChoice {
  std::string FinishReason;
  ChatMessage Message;
};

// The decoded reply of one exchange. Only the first choice's message content
// is used; every field is still decoded, so that a member of the wrong kind
// fails the reply.
struct ChatReply {
  std::string ID;
  std::vector<ChatChoice> Choices;
  // What the request cost, as the service reports it: `reported` is 1 when
  // the reply carried a usage object (not absent, not null), `costed` 1
  // when that object carried a `cost` (OpenRouter does; most others don't);
  // `requests` stays 0. A malformed usage object fails the reply; a `cost`
  // that is not a number is ignored, not an error.
  domain::Usage Usage;
  std::int64_t Created = 0;
  std::string Model;
  std::string Provider;
  std::string Object;
};

// What came back besides the decoded reply or the error: the reply's HTTP
// status (0 when no reply came: it could not be sent or read) and the value
// of its Retry-After header (empty when it had none).
struct ChatReplyHead {
  long status = 0;
  std::string retryAfter;
};

// Performs one exchange: POSTs `model` and `messages` to
// "<BaseURL without trailing '/'>/chat/completions" with the client's API key
// and returns the decoded reply. Sends once; nothing is retried. Connections
// and TLS sessions are kept for later exchanges of the process. When `head`
// is given it is filled, on success and on failure alike.
//
// Errors put their words before the cause's text, as in "failed to send
// request: <cause>": "failed to create request", "failed to send request",
// "failed to read response body" (see PostJSON), "failed to decode
// response", "failed to decode error response"; and
// "request failed with status code <status>: <message>" when the service
// answered with an `error` object (<message> is its message).
common::Result<ChatReply> CompleteChat(const ChatClient& client, const std::string& model,
                                       const std::vector<ChatMessage>& messages,
                                       ChatReplyHead* head = nullptr);

// What the service's model listing says.
struct ModelListing {
  // The "id" of each entry of the reply's "data" array, in order; nullopt
  // when the reply lists nothing in that form.
  std::optional<std::vector<std::string>> ids;
};

// GETs "<BaseURL without trailing '/'>/models" with the client's API key as
// the bearer token and no body (see Get). Errors: those of Get for the
// transfer, and "request failed with status code <status>: <message>" for
// any status but 200, without ": <message>" when the reply carries no error
// object with a message.
common::Result<ModelListing> ListModels(const ChatClient& client);

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_CHAT_H_
