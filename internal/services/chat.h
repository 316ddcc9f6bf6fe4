#ifndef FITSWEEP_INTERNAL_SERVICES_CHAT_H_
#define FITSWEEP_INTERNAL_SERVICES_CHAT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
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
  // What the request cost, as the service reports it (see DecodeUsage):
  // `reported` is 1 when the reply carried a usage object (not absent, not
  // null); `requests` stays 0. A usage that is not an object fails the
  // reply.
  domain::Usage Usage;
  std::int64_t Created = 0;
  std::string Model;
  std::string Provider;
  std::string Object;
  // The reply's HTTP status; the kind of an error found in its content
  // follows it (see ReplyStatusCode).
  long status = 0;
};

// Reads a reply's usage object into `u`: `reported` becomes 1 when it is an
// object (not null), `costed` 1 when it carries
// a `cost` that is a number (OpenRouter's do; most others don't),
// `tokenCounted` 1 when `prompt_tokens` and `completion_tokens` are both
// whole numbers from 0 up. A count or cost of another form (negative, with a
// fraction or an exponent, beyond 64 bits, text) is left unknown and at 0,
// never added, and fails nothing. Errors: a value that is not an object or
// null.
common::Status DecodeUsage(const common::json::Value& v, domain::Usage* u);

// The kind of a failed exchange whose reply had HTTP `status`: 401 and 402
// refuse the account; 408 and 504 timed out; 429, 500, 502 and 503 are
// unavailable; 200 (a reply that could not be used) malformed; 404 not
// found; other 4xx invalid; anything else unknown.
common::ErrorCode ReplyStatusCode(long status);

// The body of a request for `model` and `messages`:
// {"messages":[{"role":..,"content":..},..],"model":..}, then
// "response_format" with `responseFormat` when it is not empty. The same
// arguments give the same bytes.
std::string ChatRequestBody(const std::string& model, const std::vector<ChatMessage>& messages,
                            std::string_view responseFormat);

// Performs one exchange with `body` (see ChatRequestBody) sent as it is; the
// rest as CompleteChat.
common::Result<ChatReply> SendChat(const ChatClient& client, const std::string& body,
                                   std::string* retryAfter = nullptr);

// Receives what SendChat returns, and the reply's Retry-After value.
using ChatDone = std::function<void(common::Result<ChatReply> reply, std::string retryAfter)>;

// Starts the exchange that SendChat performs and returns at once; `done`
// runs on the thread driving the HTTPLoop when it ends (see StartPostJSON). `body`
// must stay valid until then.
void StartSendChat(const ChatClient& client, std::string_view body, ChatDone done);

// Performs one exchange: POSTs `model` and `messages` to
// "<BaseURL without trailing '/'>/chat/completions" with the client's API key
// and returns the decoded reply. Sends once; nothing is retried. Connections
// and TLS sessions are kept for later exchanges of the process. When
// `retryAfter` is given it is set to the reply's Retry-After value (empty
// when it had none or no reply came), on success and on failure alike.
//
// Each error's kind comes from the reply's status (ReplyStatusCode), or, when
// no reply came, from the transport (timed out, else unavailable; a request
// that could not be made is invalid); a 200 reply carrying an error object
// is unavailable.
//
// Errors put their words before the cause's text, as in "failed to send
// request: <cause>": "failed to create request", "failed to send request",
// "failed to read response body" (see PostJSON), "failed to decode
// response", "failed to decode error response"; and
// "request failed with status code <status>: <message>" when the service
// answered with an `error` object (<message> is its message).
common::Result<ChatReply> CompleteChat(const ChatClient& client, const std::string& model,
                                       const std::vector<ChatMessage>& messages,
                                       std::string* retryAfter = nullptr);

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

// What a service's key endpoint (GET "/key", as OpenRouter documents it)
// says of the API key: its credit limit and what is left of it, each when
// the reply's "data" object gives it as a number.
struct KeyCredit {
  std::optional<double> limit;
  std::optional<double> remaining;
};

// GETs "<BaseURL without trailing '/'>/key" like ListModels. None when the
// service has no such endpoint: any status but 200, 401 and 403, or a 200
// without a "data" object. Errors: those of Get for the transfer, and for 401
// or 403 "request failed with status code <status>[: <message>]" of kind
// kAccountRefused, as ListModels words it.
common::Result<std::optional<KeyCredit>> KeyInfo(const ChatClient& client);

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_CHAT_H_
