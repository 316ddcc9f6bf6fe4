#include "internal/services/chat.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "internal/services/http_exchange.h"
#include "internal/services/http_loop.h"

namespace services {
namespace {

using common::Error;
using common::Status;
using common::json::Field;
using common::json::Int64Field;
using common::json::TextField;
using common::json::Value;
namespace json = common::json;

// The base URL without its trailing "/" characters, then `path`.
std::string serviceURL(std::string_view baseURL, std::string_view path) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  return std::string(baseURL) + std::string(path);
}

// The service's error object; only the message is used.
struct ErrorObject {
  std::int64_t code = 0;
  std::string message;
};

Status decodeErrorResponse(const Value& body, ErrorObject* e) {
  const Field errorFields[] = {
      Int64Field("code", &e->code),
      TextField("message", &e->message),
      {"metadata", [](const Value& v) { return json::DecodeAnyObject(v); }},
  };
  const Field fields[] = {
      {"error", [&](const Value& v) { return json::DecodeObject(v, "ErrorObject", errorFields); }},
  };
  return json::DecodeObject(body, "ErrorResponse", fields);
}

Status decodeToolCall(const Value& v, ChatToolCall* c) {
  const Field functionFields[] = {
      TextField("name", &c->Function.Name),
      TextField("arguments", &c->Function.Arguments),
  };
  const Field fields[] = {
      TextField("id", &c->ID),
      TextField("type", &c->Type),
      {"function",
       [&](const Value& m) {
         return json::DecodeObject(m, "ChatToolCallFunction", functionFields);
       }},
  };
  return json::DecodeObject(v, "ChatToolCall", fields);
}

Status decodeMessage(const Value& v, ChatMessage* msg) {
  const Field fields[] = {
      TextField("role", &msg->Role),
      TextField("content", &msg->Content),
      TextField("name", &msg->Name),
      TextField("tool_call_id", &msg->ToolCallID),
      {"tool_calls",
       [msg](const Value& m) {
         return json::DecodeList<ChatToolCall>(m, &msg->ToolCalls, decodeToolCall);
       }},
  };
  return json::DecodeObject(v, "ChatMessage", fields);
}

Status decodeChoice(const Value& v, ChatChoice* c) {
  const Field fields[] = {
      TextField("finish_reason", &c->FinishReason),
      {"message", [c](const Value& m) { return decodeMessage(m, &c->Message); }},
  };
  return json::DecodeObject(v, "ChatChoice", fields);
}

// The member `key` of an object read as a map: the key must match exactly
// and the last of repeated keys counts. Null when there is none.
const Value* mapMember(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& [name, member] : object.members) {
    if (name == key) found = &member;
  }
  return found;
}

// A cost is taken when it is a number; anything else leaves it unknown
// rather than failing a reply that is otherwise sound.
Status decodeCost(const Value& v, domain::Usage* u) {
  if (v.kind != Value::Kind::kNumber) return {};
  double cost = 0;
  const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), cost);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return {};
  u->cost = cost;
  u->costed = 1;
  return {};
}

// A count of tokens: a whole number from 0 up, written without fraction or
// exponent, that fits 64 bits. Anything else is no count: a negative one
// would take tokens off a budget.
std::optional<std::int64_t> tokenCount(const Value& v) {
  if (v.kind != Value::Kind::kNumber) return std::nullopt;
  const char* end = v.text.data() + v.text.size();
  std::int64_t tokens = 0;
  const auto [stop, ec] = std::from_chars(v.text.data(), end, tokens);
  if (ec != std::errc() || stop != end || tokens < 0) return std::nullopt;
  return tokens;
}

// Takes the count under `key` into `out` and tells in `taken` whether it
// was one; a value that is no count leaves both at 0 rather than failing a
// reply that is otherwise sound.
Field countField(std::string_view key, std::int64_t* out, bool* taken) {
  return {key, [out, taken](const Value& v) {
            const auto tokens = tokenCount(v);
            *out = tokens.value_or(0);
            *taken = tokens.has_value();
            return Status{};
          }};
}

// Only `cached_tokens` is taken, when it is a count; the details differ
// between services, so nothing else in them fails a reply.
Status decodePromptDetails(const Value& v, domain::Usage* u) {
  if (v.kind != Value::Kind::kObject) return {};
  const Value* cached = mapMember(v, "cached_tokens");
  if (cached == nullptr) return {};
  const auto tokens = tokenCount(*cached);
  if (!tokens) return {};
  u->cachedTokens = *tokens;
  u->cacheReported = 1;
  return {};
}

Status decodeChatReply(const Value& v, ChatReply* r) {
  const Field fields[] = {
      TextField("id", &r->ID),
      {"choices",
       [r](const Value& m) { return json::DecodeList<ChatChoice>(m, &r->Choices, decodeChoice); }},
      {"usage", [r](const Value& m) { return DecodeUsage(m, &r->Usage); }},
      Int64Field("created", &r->Created),
      TextField("model", &r->Model),
      TextField("provider", &r->Provider),
      TextField("object", &r->Object),
  };
  return json::DecodeObject(v, "ChatReply", fields);
}

// Whether the body, read as a map, holds a non-null "error".
bool isRefusal(const Value& body) {
  const Value* error = mapMember(body, "error");
  return error != nullptr && error->kind != Value::Kind::kNull;
}

// The error for a body that carries a non-null "error": the service's
// message with the HTTP status, or why the error object could not be read.
Error refusalError(long status, const Value& body) {
  ErrorObject e;
  if (Status s = decodeErrorResponse(body, &e); !s) {
    return Error(ReplyStatusCode(status),
                 Error::Wrap("failed to decode error response", s.error()).message());
  }
  return Error(status == 200 ? common::ErrorCode::kUnavailable : ReplyStatusCode(status),
               "request failed with status code " + std::to_string(status) + ": " + e.message);
}

// Reads a whole reply body, whatever its status. The status code only
// fills the text of a refusal.
common::Result<ChatReply> decodeReply(long status, std::string_view body) {
  static constexpr std::string_view kUndecodable = "failed to decode response";
  auto doc = json::Parse(body);
  const auto undecodable = [status](const Error& why) {
    return common::Fail(Error(ReplyStatusCode(status), Error::Wrap(kUndecodable, why).message()));
  };
  if (!doc) return undecodable(doc.error());
  // JSON null counts as an object without members.
  if (Status s = json::DecodeAnyObject(*doc); !s) return undecodable(s.error());
  if (isRefusal(*doc)) return common::Fail(refusalError(status, *doc));

  ChatReply reply;
  if (Status s = decodeChatReply(*doc, &reply); !s) return undecodable(s.error());
  reply.status = status;
  return reply;
}

// The ids of a listing's "data" array, or nullopt when the body isn't an
// object whose "data" is an array of objects with a string "id".
std::optional<std::vector<std::string>> listedIDs(const Value& body) {
  const Value* data = mapMember(body, "data");
  if (data == nullptr || data->kind != Value::Kind::kArray) return std::nullopt;
  std::vector<std::string> ids;
  for (const Value& entry : data->items) {
    const Value* id = mapMember(entry, "id");
    if (id == nullptr || id->kind != Value::Kind::kString) return std::nullopt;
    ids.push_back(id->text);
  }
  return ids;
}

}  // namespace

Status DecodeUsage(const Value& v, domain::Usage* u) {
  bool prompt = false, completion = false, total = false;
  const Field fields[] = {
      {"prompt_tokens_details", [u](const Value& m) { return decodePromptDetails(m, u); }},
      countField("prompt_tokens", &u->promptTokens, &prompt),
      countField("completion_tokens", &u->completionTokens, &completion),
      countField("total_tokens", &u->totalTokens, &total),
      {"cost", [u](const Value& m) { return decodeCost(m, u); }},
  };
  Status s = json::DecodeObject(v, "ChatUsage", fields);
  u->reported = v.kind == Value::Kind::kObject ? 1 : 0;
  u->tokenCounted = prompt && completion ? 1 : 0;
  return s;
}

common::ErrorCode ReplyStatusCode(long status) {
  using common::ErrorCode;
  switch (status) {
    case 200:
      return ErrorCode::kMalformed;
    case 401:
    case 402:
      return ErrorCode::kAccountRefused;
    case 404:
      return ErrorCode::kNotFound;
    case 408:
    case 504:
      return ErrorCode::kTimedOut;
    case 429:
    case 500:
    case 502:
    case 503:
      return ErrorCode::kUnavailable;
    default:
      return status >= 400 && status < 500 ? ErrorCode::kInvalid : ErrorCode::kUnknown;
  }
}

// Only what the service needs, so its own defaults apply to every other
// option.
std::string ChatRequestBody(const std::string& model, const std::vector<ChatMessage>& messages,
                            std::string_view responseFormat) {
  // The texts with room for a few escapes and the names around them: the
  // body is then written into one allocation.
  std::size_t estimate = 128 + model.size() + responseFormat.size();
  for (const ChatMessage& m : messages) {
    estimate += 32 + m.Role.size() + m.Content.size() + m.Content.size() / 16;
  }
  json::Writer w;
  w.Reserve(estimate).BeginObject().Key("messages").BeginArray();
  for (const ChatMessage& m : messages) {
    w.BeginObject().Key("role").String(m.Role).Key("content").String(m.Content).EndObject();
  }
  w.EndArray().Key("model").String(model);
  if (!responseFormat.empty()) w.Key("response_format").Raw(responseFormat);
  w.EndObject();
  return w.Take();
}

common::Result<ChatReply> CompleteChat(const ChatClient& client, const std::string& model,
                                       const std::vector<ChatMessage>& messages,
                                       std::string* retryAfter) {
  return SendChat(client, ChatRequestBody(model, messages, client.responseFormat), retryAfter);
}

common::Result<ChatReply> SendChat(const ChatClient& client, const std::string& body,
                                   std::string* retryAfter) {
  using Ended = std::pair<common::Result<ChatReply>, std::string>;
  auto [reply, header] = AwaitOn<Ended>(HTTPLoop::Get(), [&](std::function<void(Ended)> done) {
    StartSendChat(client, body,
                  [done = std::move(done)](common::Result<ChatReply> r, std::string value) {
                    done({std::move(r), std::move(value)});
                  });
  });
  if (retryAfter != nullptr) *retryAfter = std::move(header);
  return std::move(reply);
}

void StartSendChat(const ChatClient& client, std::string_view body, ChatDone done) {
  StartPostJSON(serviceURL(client.BaseURL, "/chat/completions"), client.APIKey, body,
                client.Timeout, [done = std::move(done)](common::Result<HTTPReply> reply) {
                  if (!reply) return done(common::Fail(reply.error()), "");
                  done(decodeReply(reply->status, reply->body), std::move(reply->retryAfter));
                });
}

namespace {

// The error of a GET that the service answered with `status`, not 200.
common::Error statusError(int status, const common::Result<Value>& doc) {
  std::string why = "request failed with status code " + std::to_string(status);
  // The service's own words when it sent a readable error object.
  ErrorObject e;
  if (doc && isRefusal(*doc) && decodeErrorResponse(*doc, &e) && !e.message.empty()) {
    why += ": " + e.message;
  }
  return common::Error(ReplyStatusCode(status), why);
}

// The value of a number member `key` of `object`, if it is one.
std::optional<double> numberMember(const Value& object, std::string_view key) {
  const Value* v = mapMember(object, key);
  if (v == nullptr || v->kind != Value::Kind::kNumber) return std::nullopt;
  return std::strtod(v->text.c_str(), nullptr);
}

}  // namespace

common::Result<ModelListing> ListModels(const ChatClient& client) {
  auto reply = Get(serviceURL(client.BaseURL, "/models"), client.APIKey, client.Timeout);
  if (!reply) return common::Fail(reply.error());
  auto doc = json::Parse(reply->body);
  if (reply->status != 200) return common::Fail(statusError(reply->status, doc));
  return ModelListing{.ids = doc ? listedIDs(*doc) : std::nullopt};
}

common::Result<std::optional<KeyCredit>> KeyInfo(const ChatClient& client) {
  auto reply = Get(serviceURL(client.BaseURL, "/key"), client.APIKey, client.Timeout);
  if (!reply) return common::Fail(reply.error());
  auto doc = json::Parse(reply->body);
  if (reply->status == 401 || reply->status == 403) {
    return common::Fail(statusError(reply->status, doc));
  }
  if (reply->status != 200 || !doc) return std::nullopt;
  const Value* data = mapMember(*doc, "data");
  if (data == nullptr || data->kind != Value::Kind::kObject) return std::nullopt;
  return KeyCredit{.limit = numberMember(*data, "limit"),
                   .remaining = numberMember(*data, "limit_remaining")};
}

}  // namespace services
