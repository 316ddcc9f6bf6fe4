#ifndef FITSWEEP_INTERNAL_SERVICES_SHA256_H_
#define FITSWEEP_INTERNAL_SERVICES_SHA256_H_

#include <string>
#include <string_view>

namespace services {

// The SHA-256 digest of `bytes` as 64 lowercase hex digits: how a request
// body is named when its verdict is stored and looked up again.
std::string SHA256Hex(std::string_view bytes);

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_SHA256_H_
