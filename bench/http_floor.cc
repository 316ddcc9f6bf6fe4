// The HTTP part of the benchmark's floor: the same number of chat requests,
// with bodies of the same size, over one kept-alive connection, with none of
// fitsweep's own work around them.
//
//   bench-http-floor <url> <body-bytes> <count> [--handle-per-request]
//
// Prints one line: requests, failures, connections opened, wall time and
// microseconds per request. --handle-per-request takes a fresh easy handle
// for every request over a shared connection cache, to show what making a
// handle per exchange costs beside the plain reused handle.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/services/curl.h"

namespace {

using services::CurlEasy;
using services::CurlSlist;

struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using CurlShare = std::unique_ptr<CURLSH, ShareDeleter>;

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A JSON body of exactly `size` bytes (at least 16): a chat request whose
// user message is filler text.
std::string Body(std::size_t size) {
  const std::string head = R"({"messages":[{"role":"user","content":")";
  const std::string tail = R"("}],"model":"m"})";
  std::string body = head;
  const std::size_t fill = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  for (std::size_t i = 0; i < fill; ++i) body += "abcdefghij klmnopqrstuvwxyz"[i % 27];
  return body + tail;
}

CurlSlist Headers() {
  curl_slist* list = nullptr;
  for (const char* line :
       {"Content-Type: application/json", "Authorization: Bearer sk-bench", "Accept:", "Expect:"}) {
    list = curl_slist_append(list, line);
  }
  return CurlSlist(list);
}

void Configure(CURL* h, const char* url, const std::string& body, curl_slist* headers,
               CURLSH* share) {
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 180000L);
  if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "--handle-per-request") != 0)) {
    std::fprintf(stderr,
                 "usage: bench-http-floor <url> <body-bytes> <count> [--handle-per-request]\n");
    return 2;
  }
  const char* url = argv[1];
  const std::string body = Body(std::strtoull(argv[2], nullptr, 10));
  const long count = std::strtol(argv[3], nullptr, 10);
  const bool perRequest = argc == 5;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const CurlSlist headers = Headers();
  CurlShare share(curl_share_init());
  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  CurlEasy reused(curl_easy_init());
  Configure(reused.get(), url, body, headers.get(), nullptr);

  long failures = 0, connects = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    CurlEasy fresh;
    CURL* h = reused.get();
    if (perRequest) {
      fresh.reset(curl_easy_init());
      h = fresh.get();
      Configure(h, url, body, headers.get(), share.get());
    }
    long status = 0, opened = 0;
    if (curl_easy_perform(h) != CURLE_OK) {
      ++failures;
      continue;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
    if (status != 200) ++failures;
    connects += opened;
  }
  const double wallUs =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "requests=%ld failures=%ld connections=%ld body_bytes=%zu wall_us=%.0f "
      "per_request_us=%.1f\n",
      count, failures, connects, body.size(), wallUs, count > 0 ? wallUs / count : 0.0);
  return failures == 0 ? 0 : 1;
}
