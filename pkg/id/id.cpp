/*
 * Makes identifiers by drawing random bytes from OpenSSL and writing them in hex after the
 * caller's prefix.
 */
#include "pkg/id/id.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace kuvo::id {

std::string New(std::string_view prefix) {
  std::array<unsigned char, 12> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    std::fprintf(stderr, "id: OpenSSL RAND_bytes random source failed: %s\n", reason);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(prefix.size() + 1 + 2 * bytes.size());
  out.append(prefix).push_back('_');
  for (unsigned char b : bytes) {
    // The high half of the byte goes first, so 0xA3 becomes "a3" and 0x05 keeps its zero as "05".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace kuvo::id
