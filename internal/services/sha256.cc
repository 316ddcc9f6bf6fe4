/*
 * Hashes the bytes with OpenSSL's one-shot SHA256 and spells the digest in hex.
 */
#include "internal/services/sha256.h"

#include <openssl/sha.h>

namespace services {

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    // High half first; 0x0A becomes "0a", keeping its leading zero.
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

}  // namespace services
