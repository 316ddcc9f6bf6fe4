#include "internal/services/chat.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "internal/services/curl.h"
#include "internal/services/json_fields.h"

namespace services {
namespace {

using common::Error;
using common::Status;
using common::json::Field;
using common::json::Value;
namespace json = common::json;

// The base URL without its trailing "/" characters, then `path`.
std::string serviceURL(std::string_view baseURL, std::string_view path) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  return std::string(baseURL) + std::string(path);
}

// The request's address, checked before anything is sent.
common::Result<CurlUrl> parseURL(const std::string& target) {
  CurlUrl url(curl_url());
  if (!url) {
    return common::Fail(Error::Wrap("failed to create request", Error("out of memory")));
  }
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0); uc != CURLUE_OK) {
    return common::Fail(Error::Wrap("failed to create request", Error(curl_url_strerror(uc))));
  }
  return url;
}

// {"messages":[{"role":..,"content":..},..],"model":..}: only what the
// service needs, so its own defaults apply to every other option.
std::string marshalRequest(const std::string& model, const std::vector<ChatMessage>& messages) {
  json::Writer w;
  w.BeginObject().Key("messages").BeginArray();
  for (const ChatMessage& m : messages) {
    w.BeginObject().Key("role").String(m.Role).Key("content").String(m.Content).EndObject();
  }
  w.EndArray().Key("model").String(model).EndObject();
  return w.Take();
}

// --- The HTTP exchange ---------------------------------------------------

// What the callbacks learn while curl runs the exchange.
struct Transfer {
  std::string body;
  // The current response is an interim one (1xx); its end is not the end of
  // the real response's headers.
  bool interim = false;
  // The final response's status line and headers have all arrived; a
  // failure from here on happened while reading the body.
  bool headersDone = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK" or "HTTP/2 200": the code follows the first blank.
    const std::size_t sp = line.find(' ');
    int code = 0;
    if (sp != std::string_view::npos) {
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), code);
    }
    t->interim = code >= 100 && code < 200;
  } else if ((line == "\r\n" || line == "\n") && !t->interim) {
    t->headersDone = true;
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  static_cast<Transfer*>(userdata)->body.append(data, size * count);
  return size * count;
}

// Sets every option of the request, a POST of `*body` or, when `body` is
// null, a GET; the first failure is returned.
CURLcode configure(CURL* h, CURLU* url, curl_slist* headers, const std::string* body,
                   const ChatClient& client, Transfer* transfer, char* errorBuffer) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CURLU, url);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's answer to CONNECT must not pass for the reply's headers.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (body != nullptr) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(CURLOPT_POSTFIELDS, body->c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(client.Timeout.count()));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, transfer);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, transfer);
  return rc;
}

// The request's header list: the two headers the service needs (the
// content type only with a body), and "Name:" entries, which keep curl from
// adding "Accept: */*" and "Expect: 100-continue" by itself. With an empty
// key the Authorization value is "Bearer ", which curl still sends, trailing
// blank included.
CurlSlist requestHeaders(const std::string& apiKey, bool withBody) {
  CurlSlist list;
  const std::string lines[] = {
      withBody ? "Content-Type: application/json" : "",
      "Authorization: Bearer " + apiKey,
      "Accept:",
      "Expect:",
  };
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return nullptr;
    list.release();
    list.reset(grown);
  }
  return list;
}

// --- Reading the reply ---------------------------------------------------

// The service's error object; only the message is used.
struct ErrorObject {
  std::int64_t Code = 0;
  std::string Message;
};

Status decodeErrorResponse(const Value& body, ErrorObject* e) {
  const Field errorFields[] = {
      Int64Field("code", &e->Code),
      TextField("message", &e->Message),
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

Status decodeUsage(const Value& v, ChatUsage* u) {
  const Field fields[] = {
      Int64Field("prompt_tokens", &u->PromptTokens),
      Int64Field("completion_tokens", &u->CompletionTokens),
      Int64Field("total_tokens", &u->TotalTokens),
  };
  return json::DecodeObject(v, "ChatUsage", fields);
}

Status decodeChatReply(const Value& v, ChatReply* r) {
  const Field fields[] = {
      TextField("id", &r->ID),
      {"choices",
       [r](const Value& m) { return json::DecodeList<ChatChoice>(m, &r->Choices, decodeChoice); }},
      {"usage", [r](const Value& m) { return decodeUsage(m, &r->Usage); }},
      Int64Field("created", &r->Created),
      TextField("model", &r->Model),
      TextField("provider", &r->Provider),
      TextField("object", &r->Object),
  };
  return json::DecodeObject(v, "ChatReply", fields);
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
    return Error::Wrap("failed to decode error response", s.error());
  }
  return Error("request failed with status code " + std::to_string(status) + ": " + e.Message);
}

// Reads a whole reply body, whatever its status. The status code only
// fills the text of a refusal.
common::Result<ChatReply> decodeReply(long status, std::string_view body) {
  constexpr std::string_view kUndecodable = "failed to decode response";
  auto doc = json::Parse(body);
  if (!doc) return common::Fail(Error::Wrap(kUndecodable, doc.error()));
  // JSON null counts as an object without members.
  if (Status s = json::DecodeAnyObject(*doc); !s) {
    return common::Fail(Error::Wrap(kUndecodable, s.error()));
  }
  if (isRefusal(*doc)) return common::Fail(refusalError(status, *doc));

  ChatReply reply;
  if (Status s = decodeChatReply(*doc, &reply); !s) {
    return common::Fail(Error::Wrap(kUndecodable, s.error()));
  }
  return reply;
}

// curl's own description of a failure: the detailed text when it wrote one.
Error curlError(CURLcode rc, const char* errorBuffer) {
  if (errorBuffer[0] != '\0') return Error(errorBuffer);
  return Error(curl_easy_strerror(rc));
}

// What came back from one exchange: the final status and the whole body.
struct HttpReply {
  long status = 0;
  std::string body;
};

// One exchange with `url`: a POST of `*body`, or a GET when `body` is null.
// Errors: "failed to create request: %w", "failed to send request: %w",
// "failed to read response body: %w".
common::Result<HttpReply> exchange(const ChatClient& client, const std::string& target,
                                   const std::string* body) {
  auto url = parseURL(target);
  if (!url) return common::Fail(url.error());

  // These outlive the easy handle, which points at them.
  CurlSlist headers = requestHeaders(client.APIKey, body != nullptr);
  Transfer transfer;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  PooledCurlEasy easy = AcquireCurlEasy();
  if (!easy || !headers) {
    return common::Fail(Error::Wrap("failed to create request", Error("out of memory")));
  }
  if (CURLcode rc =
          configure(easy.get(), url->get(), headers.get(), body, client, &transfer, errorBuffer);
      rc != CURLE_OK) {
    return common::Fail(Error::Wrap("failed to create request", curlError(rc, errorBuffer)));
  }

  if (CURLcode rc = curl_easy_perform(easy.get()); rc != CURLE_OK) {
    return common::Fail(Error::Wrap(
        transfer.headersDone ? "failed to read response body" : "failed to send request",
        curlError(rc, errorBuffer)));
  }
  HttpReply reply{.status = 0, .body = std::move(transfer.body)};
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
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

common::Result<ChatReply> CompleteChat(const ChatClient& client, const std::string& model,
                                       const std::vector<ChatMessage>& messages) {
  const std::string body = marshalRequest(model, messages);
  auto reply = exchange(client, serviceURL(client.BaseURL, "/chat/completions"), &body);
  if (!reply) return common::Fail(reply.error());
  return decodeReply(reply->status, reply->body);
}

common::Result<ModelListing> ListModels(const ChatClient& client) {
  auto reply = exchange(client, serviceURL(client.BaseURL, "/models"), nullptr);
  if (!reply) return common::Fail(reply.error());
  auto doc = json::Parse(reply->body);
  if (reply->status != 200) {
    std::string why = "request failed with status code " + std::to_string(reply->status);
    // The service's own words when it sent a readable error object.
    ErrorObject e;
    if (doc && isRefusal(*doc) && decodeErrorResponse(*doc, &e) && !e.Message.empty()) {
      why += ": " + e.Message;
    }
    return common::Fail(why);
  }
  return ModelListing{.ids = doc ? listedIDs(*doc) : std::nullopt};
}

}  // namespace services
