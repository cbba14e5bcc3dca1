#pragma once

// Standard base64 (RFC 4648, "+/" alphabet, "=" padding).

#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace kuvo::base64 {

inline const Error ErrCorrupt = errors::New("base64: geçersiz veri");

std::string Encode(std::string_view bytes);
// URL-safe alphabet ("-_") without padding, for tokens that travel in URLs and cookies.
std::string EncodeURL(std::string_view bytes);
// Padding is required and nothing but the alphabet is accepted (no white space).
Result<std::string> Decode(std::string_view text);

}  // namespace kuvo::base64
