/*
 * Pairs libcurl's C cleanup functions with unique_ptr through stateless deleters, so early returns
 * free what they hold.
 */
#ifndef FITSWEEP_INTERNAL_SERVICES_CURL_H_
#define FITSWEEP_INTERNAL_SERVICES_CURL_H_

#include <curl/curl.h>

#include <memory>

namespace services {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
// Frees the whole chain from its head, so release the old head before adopting the one
// curl_slist_append returns.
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

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_CURL_H_
