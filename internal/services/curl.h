#ifndef FITSWEEP_INTERNAL_SERVICES_CURL_H_
#define FITSWEEP_INTERNAL_SERVICES_CURL_H_

#include <curl/curl.h>

#include <memory>

namespace services {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Owning handles for libcurl's C objects.
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

struct PooledCurlEasyDeleter {
  void operator()(CURL* h) const;
};

// An easy handle lent by the process-wide transport; its owner gives it back
// when it goes.
using PooledCurlEasy = std::unique_ptr<CURL, PooledCurlEasyDeleter>;

// An easy handle with every option at its default, drawing on the
// process-wide transport: open connections, TLS sessions and resolved names
// are kept between exchanges, so a later exchange with the same host skips
// the TCP and TLS handshakes. Handles given back are reset and lent again,
// which spares each exchange the set-up of a new one. Returns nullptr when
// libcurl cannot allocate one. Safe to call from any thread.
PooledCurlEasy AcquireCurlEasy();

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_CURL_H_
