#pragma once

// Content digests: what records use to recognise the same text again.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kuvo::digest {

using SHA256Sum = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes.
SHA256Sum SHA256(std::string_view data);

// The bytes written as lower-case hexadecimal digits, two per byte.
std::string Hex(const std::uint8_t* data, std::size_t n);

}  // namespace kuvo::digest
