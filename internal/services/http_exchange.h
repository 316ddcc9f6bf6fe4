#ifndef FITSWEEP_INTERNAL_SERVICES_HTTP_EXCHANGE_H_
#define FITSWEEP_INTERNAL_SERVICES_HTTP_EXCHANGE_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace services {

// What came back from an exchange: the final response's status code, its
// whole body, and the value of its Retry-After header (empty when it had
// none).
struct HTTPReply {
  long status = 0;
  std::string body;
  std::string retryAfter;
};

// POSTs `body` to `url` (http or https) over the process-wide HTTPLoop,
// with exactly the headers "Content-Type: application/json" and
// "Authorization: Bearer <apiKey>" (curl adds Host and Content-Length), and
// reads the whole reply, whatever its status; the calling thread drives the
// loop while it waits (see HTTPLoop::Drive; not from a loop callback). The peer's certificate and
// name are verified; redirects are not followed; nothing is retried.
// `timeout` bounds the whole exchange, zero meaning no limit.
//
// Errors, each followed by ": " and curl's reason: "failed to create
// request" (a malformed URL or no memory), "failed to send request" (up to
// the end of the reply's headers), "failed to read response body" (also
// "failed to read response body: the reply is over 64 MiB" for a body
// larger than that, which is not read further). The API key never appears
// in them.
common::Result<HTTPReply> PostJSON(const std::string& url, const std::string& apiKey,
                                   std::string_view body, std::chrono::milliseconds timeout);

// Receives what an exchange came to, as PostJSON returns it.
using HTTPDone = std::function<void(common::Result<HTTPReply>)>;

// Starts the exchange that PostJSON makes and returns at once; `done` runs
// on the thread driving the HTTPLoop when it ends (and must not wait for another
// exchange). `body` must stay valid until then.
void StartPostJSON(const std::string& url, const std::string& apiKey, std::string_view body,
                   std::chrono::milliseconds timeout, HTTPDone done);

// GETs `url` as PostJSON posts, with exactly the header
// "Authorization: Bearer <apiKey>" (curl adds Host) and no body. Same
// transport, checks, timeout and errors as PostJSON.
common::Result<HTTPReply> Get(const std::string& url, const std::string& apiKey,
                              std::chrono::milliseconds timeout);

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_HTTP_EXCHANGE_H_
