#include "internal/services/http_exchange.h"

#include <strings.h>

#include <charconv>
#include <memory>
#include <optional>

#include "internal/services/curl.h"
#include "internal/services/http_loop.h"

namespace services {
namespace {

using common::Error;

// Running out of memory may pass.
Error outOfMemory() { return Error(common::ErrorCode::kUnavailable, "out of memory"); }

// The request's address, checked before anything is sent.
common::Result<CurlURL> parseURL(const std::string& target) {
  CurlURL url(curl_url());
  if (!url) {
    return common::Fail(Error::Wrap("failed to create request", outOfMemory()));
  }
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0); uc != CURLUE_OK) {
    return common::Fail(Error::Wrap("failed to create request",
                                    Error(common::ErrorCode::kInvalid, curl_url_strerror(uc))));
  }
  return url;
}

// The largest reply body taken in: a service that sends more is faulty, and
// with up to 256 requests in flight it must not grow memory without end.
constexpr std::size_t kMaxReplyBody = std::size_t{64} << 20;

// What the callbacks learn while curl runs the exchange.
struct Transfer {
  std::string body;
  // The body grew past kMaxReplyBody; the exchange was stopped there.
  bool tooLarge = false;
  // The Retry-After value of the current response.
  std::string retryAfter;
  // The current response is an interim one (1xx); its end is not the end of
  // the real response's headers.
  bool interim = false;
  // The final response's status line and headers have all arrived; a
  // failure from here on happened while reading the body.
  bool headersDone = false;
};

// `text` without the blanks, tabs and line ends around it.
std::string trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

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
    t->retryAfter.clear();
  } else if (constexpr std::string_view kRetryAfter = "retry-after:";
             line.size() > kRetryAfter.size() &&
             strncasecmp(line.data(), kRetryAfter.data(), kRetryAfter.size()) == 0) {
    t->retryAfter = trimBlanks(line.substr(kRetryAfter.size()));
  } else if ((line == "\r\n" || line == "\n") && !t->interim) {
    t->headersDone = true;
  }
  return size * count;
}

// Anything but the whole chunk taken stops the transfer with a write error.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  if (size * count > kMaxReplyBody - t->body.size()) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, size * count);
  return size * count;
}

// Sets every option of the request, a POST of `*body` or, without a body, a
// GET; the first failure is returned.
CURLcode configure(CURL* h, CURLU* url, curl_slist* headers, std::optional<std::string_view> body,
                   std::chrono::milliseconds timeout, Transfer* transfer, char* errorBuffer) {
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
  if (body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(CURLOPT_POSTFIELDS, body->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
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

// curl's own description of a failure: the detailed text when it wrote one.
// A time limit reached is timed out; anything else on the way (name
// resolution, connection, TLS, a reset) unavailable.
Error curlError(CURLcode rc, const char* errorBuffer) {
  const common::ErrorCode code = rc == CURLE_OPERATION_TIMEDOUT ? common::ErrorCode::kTimedOut
                                                                : common::ErrorCode::kUnavailable;
  return Error(code, errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc));
}

// One exchange in flight: what curl points at lives here until it ends.
struct Exchange {
  std::string url;
  std::string apiKey;
  std::optional<std::string_view> body;
  std::chrono::milliseconds timeout;
  HTTPDone done;
  CurlURL target;
  CurlSlist headers;
  Transfer transfer;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // Why the request could not be made, when it could not.
  std::optional<Error> unmade;
};

// Configures `easy` for the exchange; anything but CURLE_OK leaves the
// reason in `ex->unmade`.
CURLcode setUp(Exchange* ex, CURL* easy) {
  auto target = parseURL(ex->url);
  if (!target) {
    ex->unmade = target.error();
    return CURLE_URL_MALFORMAT;
  }
  ex->target = std::move(*target);
  ex->headers = requestHeaders(ex->apiKey, ex->body.has_value());
  if (!ex->headers) {
    ex->unmade = Error::Wrap("failed to create request", outOfMemory());
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode rc = configure(easy, ex->target.get(), ex->headers.get(), ex->body, ex->timeout,
                          &ex->transfer, ex->errorBuffer);
  if (rc != CURLE_OK) {
    ex->unmade = Error::Wrap("failed to create request", curlError(rc, ex->errorBuffer));
  }
  return rc;
}

// What the ended exchange came to.
common::Result<HTTPReply> outcome(Exchange* ex, CURL* easy, CURLcode rc) {
  if (ex->unmade) return common::Fail(*ex->unmade);
  if (easy == nullptr) {
    return common::Fail(
        Error::Wrap("failed to create request",
                    rc == CURLE_OUT_OF_MEMORY ? outOfMemory() : curlError(rc, ex->errorBuffer)));
  }
  if (rc != CURLE_OK) {
    if (ex->transfer.tooLarge) {
      return common::Fail(
          Error::Wrap("failed to read response body", Error("the reply is over 64 MiB")));
    }
    return common::Fail(Error::Wrap(
        ex->transfer.headersDone ? "failed to read response body" : "failed to send request",
        curlError(rc, ex->errorBuffer)));
  }
  HTTPReply reply{.status = 0,
                  .body = std::move(ex->transfer.body),
                  .retryAfter = std::move(ex->transfer.retryAfter)};
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// Starts one exchange with `url`: a POST of `*body`, or a GET without a body.
void start(const std::string& url, const std::string& apiKey, std::optional<std::string_view> body,
           std::chrono::milliseconds timeout, HTTPDone done) {
  auto ex = std::make_shared<Exchange>();
  ex->url = url;
  ex->apiKey = apiKey;
  ex->body = body;
  ex->timeout = timeout;
  ex->done = std::move(done);
  HTTPLoop::Get().Transfer([ex](CURL* easy) { return setUp(ex.get(), easy); },
                           [ex](CURL* easy, CURLcode rc) {
                             // The easy handle is lent again once this returns.
                             auto reply = outcome(ex.get(), easy, rc);
                             if (easy != nullptr) curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
                             ex->done(std::move(reply));
                           });
}

// Runs one exchange and waits for its end.
common::Result<HTTPReply> exchange(const std::string& url, const std::string& apiKey,
                                   std::optional<std::string_view> body,
                                   std::chrono::milliseconds timeout) {
  return AwaitOn<common::Result<HTTPReply>>(
      HTTPLoop::Get(), [&](HTTPDone done) { start(url, apiKey, body, timeout, std::move(done)); });
}

}  // namespace

common::Result<HTTPReply> PostJSON(const std::string& url, const std::string& apiKey,
                                   std::string_view body, std::chrono::milliseconds timeout) {
  return exchange(url, apiKey, body, timeout);
}

void StartPostJSON(const std::string& url, const std::string& apiKey, std::string_view body,
                   std::chrono::milliseconds timeout, HTTPDone done) {
  start(url, apiKey, body, timeout, std::move(done));
}

common::Result<HTTPReply> Get(const std::string& url, const std::string& apiKey,
                              std::chrono::milliseconds timeout) {
  return exchange(url, apiKey, std::nullopt, timeout);
}

}  // namespace services
