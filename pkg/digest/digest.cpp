#include "pkg/digest/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace kuvo::digest {

SHA256Sum SHA256(std::string_view data) {
  SHA256Sum out{};
  unsigned int n = 0;
  // EVP_Digest fails only when OpenSSL itself is broken (no SHA-256 provider); going on with a
  // zero digest would make every text look like every other, so stop instead.
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 ||
      n != out.size()) {
    std::abort();
  }
  return out;
}

std::string Hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

}  // namespace kuvo::digest
