/*
 * Exercises CompleteChat and ListModels over real loopback connections and checks both sides of
 * each exchange. A test sets the reply on a ChatServer, builds a ChatClient for that server's
 * address, makes the call, then looks at the returned result or at the requests the server
 * recorded. Between them the tests pin the exact bytes sent, which replies decode and which are
 * refused, the error text and kind for each failure, the time and size limits, and connection
 * reuse. A reply must be set before the call it answers, and recorded requests pile up for as long
 * as one server lives.
 */
#include "internal/services/chat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/chat_server.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using fitsweep_testing::ChatServer;
using fitsweep_testing::HttpReply;
using fitsweep_testing::HttpRequest;

// Expected after "Bearer " in the Authorization header, and searched for in error messages, which
// must not repeat it.
constexpr char kKey[] = "sk-or-v1-secret";

// The default limit is far above what a loopback exchange needs, so it doesn't decide the result
// of ordinary tests; the time limit tests pass 300ms instead. The server must outlive the
// exchange, since the client holds only its address.
ChatClient clientFor(const ChatServer& server, std::chrono::milliseconds timeout = 10s) {
  return {server.URL(), kKey, timeout};
}

std::vector<ChatMessage> oneMessage(std::string content) {
  return {{.Role = "user", .Content = std::move(content)}};
}

// The header names the client sent.
std::set<std::string> sentHeaderNames(const std::multimap<std::string, std::string>& headers) {
  // A set drops repeats and order, so comparing it shows which names were sent and, just as much,
  // that no other name was. It doesn't show how often a name was sent.
  std::set<std::string> names;
  for (const auto& [name, value] : headers) names.insert(name);
  return names;
}

TEST(CompleteChatTest, SendsExactlyTheRequestTheServiceExpects) {
  ChatServer server;
  // The second message gathers what JSON encoding has to treat specially: text beyond ASCII, two
  // bytes that are not UTF-8, the characters <, > and &, the line separator U+2028, quotes, a
  // backslash and control characters.
  const std::vector<ChatMessage> messages = {
      {.Role = "system", .Content = "Be brief."},
      {.Role = "user", .Content = "naïve 日本 \xff\xfe <b>&amp; \u2028 \"q\" a\nb\r\tc\\ \x01"},
      // Only role and content go out, even when the rest is filled.
      {.Role = "assistant", .Content = "", .Name = "n", .ToolCallID = "t"},
  };

  ASSERT_TRUE(CompleteChat(clientFor(server), "vendor/model-1", messages));

  // The count must be an ASSERT, because the lines below index the first request and would read
  // past an empty vector.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/chat/completions");
  // Equality also proves absence: a User-Agent, Accept or Expect header added by the transport
  // would fail here.
  EXPECT_EQ(sentHeaderNames(r.headers),
            (std::set<std::string>{"Authorization", "Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(r.headers.find("Authorization")->second, std::string("Bearer ") + kKey);
  EXPECT_EQ(r.body, R"({"messages":[{"role":"system","content":"Be brief."},)"
                    R"({"role":"user","content":"naïve 日本 \ufffd\ufffd )"
                    R"(\u003cb\u003e\u0026amp; \u2028 \"q\" a\nb\r\tc\\ \u0001"},)"
                    R"({"role":"assistant","content":""}],"model":"vendor/model-1"})");
}

TEST(CompleteChatTest, EmptyModelAndKeyAreSentAsTheyAre) {
  ChatServer server;
  ChatClient client = clientFor(server);
  // An empty key doesn't drop the header, and the empty model and content below still appear in
  // the body as empty strings rather than being left out.
  client.APIKey = "";

  ASSERT_TRUE(CompleteChat(client, "", oneMessage("")));

  const auto r = server.Requests().at(0);
  // Header values are recorded without their trailing blanks; the exact
  // bytes "Authorization: Bearer " are checked on the wire by
  // RawRequestHeadHoldsOnlyWhatIsNeeded.
  ASSERT_EQ(r.headers.count("Authorization"), 1u);
  EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer");
  EXPECT_EQ(r.body, R"({"messages":[{"role":"user","content":""}],"model":""})");
}

TEST(CompleteChatTest, RawRequestHeadHoldsOnlyWhatIsNeeded) {
  ChatServer server;
  // The message is 2 << 20 = 2,097,152 bytes long, and the key is empty so that the blank after
  // "Bearer" ends its line.
  ChatClient client{server.URL(), "", 10s};
  // Long enough that curl would otherwise ask for "100-continue" and wait
  // for it.
  ASSERT_TRUE(CompleteChat(client, "m", oneMessage(std::string(2 << 20, 'x'))));

  const std::string raw = server.Requests().at(0).raw;
  // The 4 keeps the closing blank line in the head, so that even the last header is followed by
  // \r\n, which the Authorization search below relies on. If the blank line were absent, npos + 4
  // would wrap to 3 and the three characters left would fail the request line check.
  const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 4);
  EXPECT_TRUE(head.starts_with("POST /api/v1/chat/completions HTTP/1.1\r\n")) << head;
  // The \r\n on each side ties the match to a whole line: the name starts it, and exactly one
  // blank follows "Bearer".
  EXPECT_NE(head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  // A plain substring search, so Accept-Encoding and the like would be caught as well.
  EXPECT_EQ(head.find("Accept"), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
}

TEST(CompleteChatTest, JoinsBaseURLAndPathWithOneSlash) {
  ChatServer server;
  const struct {
    std::string base;
    std::string target;
  } cases[] = {
      {server.URL("/api/v1"), "/api/v1/chat/completions"},
      {server.URL("/api/v1/"), "/api/v1/chat/completions"},
      {server.URL("/api/v1///"), "/api/v1/chat/completions"},
      {server.URL(""), "/chat/completions"},
  };
  // All the slashes at the end of the base are dropped, not just one, and a base without a path
  // still gets the slash before "chat". The server is shared by the cases, so back() picks the
  // request just made.
  for (const auto& c : cases) {
    ChatClient client{c.base, kKey, 10s};
    ASSERT_TRUE(CompleteChat(client, "m", oneMessage("hi"))) << c.base;
    EXPECT_EQ(server.Requests().back().target, c.target) << c.base;
  }
}

// How one reply body, with its status, ends.
struct ReplyCase {
  std::string name;
  int status;
  std::string body;
  std::string error;         // the error's text, or its start; empty: success
  std::size_t choices = 0;   // on success
  std::string content = "";  // on success, the first choice's content
};

TEST(CompleteChatTest, ReadsRepliesAndRefusals) {
  // A complete, valid reply of 61 bytes, used as the start of the trailing text cases. In the NUL
  // case the reported offset is therefore 61, the first byte after the document. The length 10
  // given there (one NUL and nine characters) is needed because a string built from the bare
  // literal would end at the NUL and add nothing.
  const std::string ok = R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})";
  // The rows set out an order of decisions. A non-null "error" object refuses the reply even with
  // status 200 and choices present. Without one, a readable body succeeds even with status 500,
  // and "{}" or "null" gives a reply with no choices. Members that are read must have the right
  // type, while unknown members may hold anything. Reply members match in any letter case, but
  // "error" must match exactly.
  const ReplyCase cases[] = {
      {"refusal", 401, R"({"error":{"code":401,"message":"No auth credentials found"}})",
       "request failed with status code 401: No auth credentials found"},
      {"refusal with success status", 200,
       R"({"error":{"message":"M","metadata":{"raw":1}},"choices":[]})",
       "request failed with status code 200: M"},
      {"refusal without message", 400, R"({"error":{"code":400}})",
       "request failed with status code 400: "},
      {"refusal with empty error object", 429, R"({"error":{}})",
       "request failed with status code 429: "},
      {"error is text", 500, R"({"error":"boom"})", "failed to decode error response: "},
      {"error code is text", 401, R"({"error":{"code":"401","message":"m"}})",
       "failed to decode error response: "},
      {"error code has a fraction", 401, R"({"error":{"code":4.5}})",
       "failed to decode error response: "},
      {"error metadata is text", 401, R"({"error":{"metadata":"x"}})",
       "failed to decode error response: "},
      {"null error is no refusal", 200,
       R"({"error":null,"choices":[{"message":{"content":"hi"}}]})", "", 1, "hi"},
      {"only the exact key error refuses", 200,
       R"({"ERROR":{"message":"m"},"choices":[{"message":{"content":"hi"}}]})", "", 1, "hi"},
      {"html error page", 502, "<html><body>Bad gateway</body></html>",
       "failed to decode response: "},
      {"empty body", 200, "", "failed to decode response: unexpected end of JSON input"},
      {"array", 200, "[]", "failed to decode response: "},
      {"string", 200, R"("ok")", "failed to decode response: "},
      {"number", 200, "1", "failed to decode response: "},
      {"trailing text", 200, ok + " and more", "failed to decode response: "},
      {"NUL byte, then trailing text", 200, ok + std::string("\0 and more", 10),
       "failed to decode response: invalid character byte 0x00 at offset " +
           std::to_string(ok.size())},
      // Lone surrogate escapes and stray bytes give U+FFFD; a number no
      // double can hold is sound JSON where nothing reads it.
      {"odd text and huge numbers", 200,
       R"({"id":"\ud83d","x":1e400,"choices":[{"message":{"content":"ok \ud83d )"
       "\xff\"}}]}",
       "", 1, "ok \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"null body", 200, "null", "", 0},
      {"error status without error member", 500, "{}", "", 0},
      {"created with a fraction", 200, R"({"created":1.5})", "failed to decode response: "},
      {"created as text", 200, R"({"created":"1"})", "failed to decode response: "},
      {"usage as text", 200, R"({"usage":"820"})", "failed to decode response: "},
      {"created beyond int64", 200, R"({"created":9223372036854775808})",
       "failed to decode response: "},
      {"choices as object", 200, R"({"choices":{}})", "failed to decode response: "},
      {"content as number", 200, R"({"choices":[{"message":{"content":1}}]})",
       "failed to decode response: "},
      {"tool call function as text", 200,
       R"({"choices":[{"message":{"tool_calls":[{"function":"f"}]}}]})",
       "failed to decode response: "},
      {"unknown members ignored", 200,
       R"({"system_fingerprint":"x","choices":[{"logprobs":{},"native_finish_reason":1,"message":{"content":"hi","refusal":null}}]})",
       "", 1, "hi"},
      {"keys matched ignoring case", 200, R"({"Choices":[{"MESSAGE":{"Content":"hi"}}]})", "", 1,
       "hi"},
      {"null content", 200, R"({"choices":[{"message":{"content":null}}]})", "", 1, ""},
      {"absent message", 200, R"({"choices":[{}]})", "", 1, ""},
      {"two choices", 200,
       R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "", 2, "a"},
  };

  ChatServer server;
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer of the previous case, so one server can serve the whole table.
    server.Reply(c.status, c.body);
    auto reply = CompleteChat(clientFor(server), "m", oneMessage("hi"));
    if (!c.error.empty()) {
      ASSERT_FALSE(reply);
      const std::string& msg = reply.error().message();
      // An expected text ending in ": " is taken as a prefix, since the decoder's own words follow
      // it; any other text must match whole. The refusals without a message also end in ": ", so
      // they too are checked only by their start.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(msg.starts_with(c.error)) << msg;
      } else {
        EXPECT_EQ(msg, c.error);
      }
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->Choices.size(), c.choices);
    if (!reply->Choices.empty()) {
      EXPECT_EQ(reply->Choices[0].Message.Content, c.content);
    }
  }
}

TEST(CompleteChatTest, DecodesEveryReplyField) {
  ChatServer server;
  // The values differ from field to field, so two fields swapped in decoding would show. The model
  // is not the "m" that was requested, which proves that it is read from the reply.
  server.Reply(200, R"({
    "id": "gen-1", "provider": "Acme", "model": "vendor/model-1",
    "object": "chat.completion", "created": 1760000000,
    "choices": [{
      "finish_reason": "tool_calls",
      "message": {
        "role": "assistant", "content": "", "name": "bot",
        "tool_call_id": "call-0",
        "tool_calls": [{"id": "call-1", "type": "function",
                        "function": {"name": "lookup", "arguments": "{}"}}]
      }
    }],
    "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
  })");

  auto reply = CompleteChat(clientFor(server), "m", oneMessage("hi"));

  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->ID, "gen-1");
  EXPECT_EQ(reply->Provider, "Acme");
  EXPECT_EQ(reply->Model, "vendor/model-1");
  EXPECT_EQ(reply->Object, "chat.completion");
  EXPECT_EQ(reply->Created, 1760000000);
  EXPECT_EQ(reply->Usage.promptTokens, 10);
  EXPECT_EQ(reply->Usage.completionTokens, 5);
  EXPECT_EQ(reply->Usage.totalTokens, 15);
  ASSERT_EQ(reply->Choices.size(), 1u);
  const ChatChoice& choice = reply->Choices[0];
  EXPECT_EQ(choice.FinishReason, "tool_calls");
  EXPECT_EQ(choice.Message.Role, "assistant");
  EXPECT_EQ(choice.Message.Name, "bot");
  EXPECT_EQ(choice.Message.ToolCallID, "call-0");
  ASSERT_EQ(choice.Message.ToolCalls.size(), 1u);
  EXPECT_EQ(choice.Message.ToolCalls[0].ID, "call-1");
  EXPECT_EQ(choice.Message.ToolCalls[0].Type, "function");
  EXPECT_EQ(choice.Message.ToolCalls[0].Function.Name, "lookup");
  // The arguments stay the text the service sent; they are not parsed as JSON of their own.
  EXPECT_EQ(choice.Message.ToolCalls[0].Function.Arguments, "{}");
}

// Cached prompt tokens are taken when the details give a whole number;
// details of another form fail nothing.
TEST(CompleteChatTest, ReadsCachedPromptTokens) {
  // The last row has no details at all, and the rows before it hold a fraction, a string, a
  // negative number, null and an array in their place. All of them must leave the reply readable.
  const struct {
    std::string details;
    bool reported;
    std::int64_t cached;
  } cases[] = {
      {R"("prompt_tokens_details":{"cached_tokens":512,"audio_tokens":0})", true, 512},
      {R"("prompt_tokens_details":{"cached_tokens":0})", true, 0},
      {R"("prompt_tokens_details":{"cached_tokens":1.5})", false, 0},
      {R"("prompt_tokens_details":{"cached_tokens":"512"})", false, 0},
      {R"("prompt_tokens_details":{"cached_tokens":-512})", false, 0},
      {R"("prompt_tokens_details":null)", false, 0},
      {R"("prompt_tokens_details":[1])", false, 0},
      {R"("prompt_tokens":3)", false, 0},
  };
  ChatServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details);
    // The two closing braces end the usage object and then the reply.
    server.Reply(200, R"({"choices":[],"usage":{)" + c.details + "}}");
    auto reply = CompleteChat(clientFor(server), "m", oneMessage("hi"));
    ASSERT_TRUE(reply) << reply.error().message();
    // This flag is what tells a reported zero from no report: the second row and the null row both
    // leave cachedTokens at 0, but only the former sets the flag.
    EXPECT_EQ(reply->Usage.cacheReported, c.reported ? 1 : 0);
    EXPECT_EQ(reply->Usage.cachedTokens, c.cached);
  }
}

// A token count is taken when it is a whole number from 0 up; any other
// form is no count, is never added, and fails nothing. The tokens count for
// a budget only when prompt and completion were both taken.
TEST(CompleteChatTest, TakesOnlySoundTokenCounts) {
  // The form counts, not just the value: 7e2 equals 700 but is not taken, and 9223372036854775808
  // is one more than an int64 can hold. A count not taken reads as 0 and leaves its neighbours
  // alone, so in the fourth row prompt stays 700 and total stays 820 while counted is false. The
  // total is never worked out from the parts: with the prompt sent as "700" and no total given, it
  // is 0, not 120.
  const struct {
    std::string usage;
    bool counted;
    std::int64_t prompt, completion, total;
  } cases[] = {
      {R"({"prompt_tokens":700,"completion_tokens":120,"total_tokens":820})", true, 700, 120, 820},
      {R"({"prompt_tokens":0,"completion_tokens":0})", true, 0, 0, 0},
      {R"({"prompt_tokens":-700,"completion_tokens":120,"total_tokens":-580})", false, 0, 120, 0},
      {R"({"prompt_tokens":700,"completion_tokens":1.5,"total_tokens":820})", false, 700, 0, 820},
      {R"({"prompt_tokens":"700","completion_tokens":120})", false, 0, 120, 0},
      {R"({"prompt_tokens":7e2,"completion_tokens":120,"total_tokens":1e3})", false, 0, 120, 0},
      {R"({"prompt_tokens":9223372036854775808,"completion_tokens":120})", false, 0, 120, 0},
      {R"({"prompt_tokens":null,"completion_tokens":120})", false, 0, 120, 0},
      {R"({"total_tokens":820})", false, 0, 0, 820},
      {"{}", false, 0, 0, 0},
  };
  ChatServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    server.Reply(200, R"({"choices":[{"message":{"content":"hi"}}],"usage":)" + c.usage + "}");
    auto reply = CompleteChat(clientFor(server), "m", oneMessage("hi"));
    ASSERT_TRUE(reply) << reply.error().message();
    // Set even for an empty usage object, so it says that usage was present, not that any count in
    // it was usable.
    EXPECT_EQ(reply->Usage.reported, 1);
    EXPECT_EQ(reply->Usage.tokenCounted, c.counted ? 1 : 0);
    EXPECT_EQ(reply->Usage.promptTokens, c.prompt);
    EXPECT_EQ(reply->Usage.completionTokens, c.completion);
    EXPECT_EQ(reply->Usage.totalTokens, c.total);
  }
}

// The time limit covers the whole exchange; where it runs out decides the
// error.
TEST(CompleteChatTest, TimeLimitBeforeHeadersFailsTheSend) {
  // The reply waits until the server goes, long after the client gave up.
  ChatServer server([](const HttpRequest&) { return HttpReply{.body = "{}", .hold = true}; });

  const auto start = std::chrono::steady_clock::now();
  // The limit is 300 ms and the check below allows 3 s, which leaves room for a slow machine yet
  // still shows that the client gave up by itself, as the held reply would not have ended the
  // wait.
  auto reply = CompleteChat(clientFor(server, 300ms), "m", oneMessage("hi"));
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(reply);
  constexpr std::string_view kPrefix = "failed to send request: ";
  EXPECT_TRUE(reply.error().message().starts_with(kPrefix)) << reply.error().message();
  EXPECT_GT(reply.error().message().size(), kPrefix.size());  // curl's reason follows
  // The same prefix also covers refused connections, which are kUnavailable, so callers must tell
  // a timeout by the code and not by the text.
  EXPECT_EQ(reply.error().code(), common::ErrorCode::kTimedOut);
  EXPECT_LT(took, 3s);
}

TEST(CompleteChatTest, TimeLimitDuringBodyFailsTheRead) {
  // Ten bytes of the body go out; the rest never does.
  ChatServer server([](const HttpRequest&) {
    // The ten bytes are {"choices" without the colon. The status and headers have arrived by then,
    // so the failure is reported as one of reading and not of sending.
    return HttpReply{
        .body = R"({"choices":[{"message":{"content":"hi"}}]})", .cutAfter = 10, .hold = true};
  });

  const auto start = std::chrono::steady_clock::now();
  auto reply = CompleteChat(clientFor(server, 300ms), "m", oneMessage("hi"));
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().starts_with("failed to read response body: "))
      << reply.error().message();
  EXPECT_EQ(reply.error().code(), common::ErrorCode::kTimedOut);
  EXPECT_LT(took, 3s);
}

// A reply body of 64 MiB is read whole; one byte more is refused, so a
// faulty service can't make the in-flight requests grow without end.
TEST(CompleteChatTest, ReplyBodiesAreBoundedAt64MiB) {
  // 64 << 20 is 67,108,864 bytes; the cases lie exactly on the limit and one byte above it.
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  const std::string head = R"({"choices":[{"message":{"content":"hi"}}],"pad":")";
  const struct {
    std::size_t size;
    bool read;
  } cases[] = {{kLimit, true}, {kLimit + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The 2 stands for the closing quote and brace. The head takes 49 bytes, so the first case
    // gets 67,108,813 fill characters and comes to the limit exactly. Both bodies are valid JSON,
    // which leaves size as the only reason to refuse one.
    std::string body = head + std::string(c.size - head.size() - 2, 'x') + "\"}";
    // The handler refers to body, which is declared before the server and so is destroyed after
    // it.
    ChatServer server([&body](const HttpRequest&) { return HttpReply{.body = body}; });
    auto reply = CompleteChat(clientFor(server), "m", oneMessage("hi"));
    if (c.read) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->Choices.at(0).Message.Content, "hi");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), "failed to read response body: the reply is over 64 MiB");
    }
  }
}

// The kind of a failed exchange comes from the reply's status, whatever its
// body holds: an error object, an HTML page, or a reply with nothing usable.
TEST(CompleteChatTest, ErrorKindFollowsTheReplyStatus) {
  using common::ErrorCode;
  // Neighbouring statuses can differ in kind: 402 goes with 401 but 403 with 400, 408 and 504 are
  // timeouts, and 501 and 505 are unknown while 500, 502 and 503 are unavailable. A rule by
  // hundreds would break these rows.
  const struct {
    int status;
    ErrorCode code;
  } cases[] = {
      {400, ErrorCode::kInvalid},        {401, ErrorCode::kAccountRefused},
      {402, ErrorCode::kAccountRefused}, {403, ErrorCode::kInvalid},
      {404, ErrorCode::kNotFound},       {408, ErrorCode::kTimedOut},
      {422, ErrorCode::kInvalid},        {429, ErrorCode::kUnavailable},
      {500, ErrorCode::kUnavailable},    {501, ErrorCode::kUnknown},
      {502, ErrorCode::kUnavailable},    {503, ErrorCode::kUnavailable},
      {504, ErrorCode::kTimedOut},       {505, ErrorCode::kUnknown},
  };
  for (const auto& c : cases) {
    // The two bodies fail in different ways, one as a refusal with a message and the other as
    // undecodable text, and must still end in the same kind.
    for (const std::string body : {R"({"error":{"message":"No"}})", "<html>No</html>"}) {
      SCOPED_TRACE(std::to_string(c.status) + " " + body);
      // A new server for each pair; its handler refers to the loop variables, which outlive it.
      ChatServer server(
          [&](const HttpRequest&) { return HttpReply{.status = c.status, .body = body}; });
      auto reply = CompleteChat(clientFor(server), "m", oneMessage("hi"));
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code(), c.code) << common::ErrorCodeName(reply.error().code());
    }
  }
  // A 200 reply that can't be read is malformed; one that reports an error
  // is the service failing.
  const struct {
    std::string body;
    ErrorCode code;
  } ok[] = {{"not JSON", ErrorCode::kMalformed},
            {R"({"choices":7})", ErrorCode::kMalformed},
            {R"({"error":{"message":"Provider returned error"}})", ErrorCode::kUnavailable}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.body);
    ChatServer server([&](const HttpRequest&) { return HttpReply{.body = c.body}; });
    auto reply = CompleteChat(clientFor(server), "m", oneMessage("hi"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), c.code) << common::ErrorCodeName(reply.error().code());
  }
}

TEST(CompleteChatTest, UnusableAddressesFailBeforeAnyReply) {
  int closedPort;
  {
    ChatServer gone;
    // The port is copied out before the server goes at the end of the block. It was free a moment
    // ago and now has no listener, so a connection to it is refused; this relies on no other
    // process taking it in between.
    closedPort = gone.port();
  }
  using common::ErrorCode;
  // An address that can't be parsed fails as invalid before anything is sent. The ftp address
  // parses, so it fails only at the sending step and counts as unavailable, like the closed port.
  const struct {
    std::string base;
    std::string error;
    ErrorCode code;
  } cases[] = {
      {"", "failed to create request: ", ErrorCode::kInvalid},
      {"http://exa mple.com/api/v1", "failed to create request: ", ErrorCode::kInvalid},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/api/v1",
       "failed to send request: ", ErrorCode::kUnavailable},
      {"ftp://127.0.0.1/api/v1", "failed to send request: ", ErrorCode::kUnavailable},
  };
  for (const auto& c : cases) {
    ChatClient client{c.base, kKey, 5s};
    auto reply = CompleteChat(client, "m", oneMessage("hi"));
    ASSERT_FALSE(reply) << c.base;
    const std::string& msg = reply.error().message();
    EXPECT_TRUE(msg.starts_with(c.error)) << c.base << ": " << msg;
    EXPECT_EQ(reply.error().code(), c.code) << c.base;
    // The key must not leak into an error text, which may end up in logs or on a screen.
    EXPECT_EQ(msg.find(kKey), std::string::npos) << msg;
  }
}

TEST(CompleteChatTest, RefusesACertificateItCannotVerify) {
  // The process ID keeps test processes running at the same time from overwriting each other's
  // files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("chat-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);

  // Declared outside the block so that it outlives the server, which is gone before its
  // certificate files are removed. The assertions on it come after the removal, because a failed
  // ASSERT returns at once and would leave the files behind.
  common::Result<ChatReply> reply;
  {
    ChatServer server({}, {.certFile = cert, .keyFile = key});
    reply = CompleteChat(clientFor(server), "m", oneMessage("hi"));
    // No request was recorded, so neither the key nor the message reached a server that could not
    // prove who it was. An EXPECT is used so that the cleanup below still runs.
    EXPECT_TRUE(server.Requests().empty());
  }
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().starts_with("failed to send request: "))
      << reply.error().message();
}

TEST(CompleteChatTest, ReusesOneConnectionAcrossExchanges) {
  ChatServer server;
  server.Reply(200, R"({"choices":[{"message":{"content":"hi"}}]})");

  for (int i = 0; i < 10; ++i) {
    // A fresh client each time, as the fit assessment makes one per call.
    auto reply = CompleteChat(clientFor(server), "m", oneMessage("posting " + std::to_string(i)));
    ASSERT_TRUE(reply) << reply.error().message();
  }

  EXPECT_EQ(server.Requests().size(), 10u);
  // Each TCP connection has its own client port, so a single port for ten requests means that the
  // connection was kept although every call had a new client.
  EXPECT_EQ(server.ClientPorts().size(), 1u);
}

TEST(ListModelsTest, SendsABareGetWithTheKey) {
  ChatServer server;
  // The slash at the end of the base checks that listing joins its path by the same rule as
  // completion: the target below is /api/v1/models.
  ChatClient client{server.URL("/api/v1/"), kKey, 10s};
  ASSERT_TRUE(ListModels(client));
  // The transport's handle goes back to the pool after the GET: the next
  // exchange must be a whole POST again.
  ASSERT_TRUE(CompleteChat(client, "m", oneMessage("hi")));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/models");
  EXPECT_EQ(requests[0].body, "");
  // A GET has no body, so neither Content-Type nor Content-Length may appear.
  EXPECT_EQ(sentHeaderNames(requests[0].headers), (std::set<std::string>{"Authorization", "Host"}));
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[1].method, "POST");
  // The headers are the full set of an ordinary completion, so nothing set for the GET carried
  // over.
  EXPECT_EQ(sentHeaderNames(requests[1].headers),
            (std::set<std::string>{"Authorization", "Content-Length", "Content-Type", "Host"}));
}

TEST(ListModelsTest, ReadsListingsAndRefusals) {
  using IDs = std::optional<std::vector<std::string>>;
  const struct {
    int status;
    std::string body;
    // An empty vector and nullopt mean different things: the first is a service that lists no
    // models, the second an answer from which no list could be read. Both are successes, so a
    // caller must check for nullopt before using the IDs.
    IDs ids;            // on success
    std::string error;  // empty: success
  } cases[] = {
      {200, R"({"data":[{"id":"a/b","owned_by":"x"},{"id":"c"}],"object":"list"})",
       std::vector<std::string>{"a/b", "c"}, ""},
      {200, R"({"data":[]})", std::vector<std::string>{}, ""},
      // Answers that list nothing in the usual form.
      {200, "{}", std::nullopt, ""},
      {200, "not json", std::nullopt, ""},
      {200, R"({"data":[{"name":"a"}]})", std::nullopt, ""},
      {200, R"({"data":{"id":"a"}})", std::nullopt, ""},
      // Refusals, with the service's words when it gave them.
      {401, R"({"error":{"message":"No auth credentials found","code":401}})", std::nullopt,
       "request failed with status code 401: No auth credentials found"},
      {404, "<html>not here</html>", std::nullopt, "request failed with status code 404"},
      {500, R"({"error":"boom"})", std::nullopt, "request failed with status code 500"},
  };
  ChatServer server;
  for (const auto& c : cases) {
    // SetModels sets the answer to a listing, as Reply does for completions.
    server.SetModels(c.status, c.body);
    auto listing = ListModels(clientFor(server));
    if (!c.error.empty()) {
      ASSERT_FALSE(listing) << c.body;
      // Compared whole, so a refusal without a readable message must end at the status code, with
      // no colon after it. The body {"error":"boom"} gives just that here, whereas CompleteChat
      // reports the same body as an error response it failed to decode.
      EXPECT_EQ(listing.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(listing) << c.body << ": " << listing.error().message();
    EXPECT_EQ(listing->ids, c.ids) << c.body;
  }
}

}  // namespace
}  // namespace services
