// .env files: parsing must finish on any text and give unique, well-formed keys; what it reads,
// written back out with double quotes, reads back the same.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace {

bool keyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

std::string doubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pairs = kuvo::config::ParseDotenv(text);
  if (!pairs) return 0;
  std::set<std::string> seen;
  std::string written;
  for (const auto& [key, value] : *pairs) {
    if (key.empty() || !seen.insert(key).second) __builtin_trap();
    for (char c : key) {
      if (!keyChar(c)) __builtin_trap();
    }
    written += key + "=" + doubleQuoted(value) + "\n";
  }
  auto again = kuvo::config::ParseDotenv(written);
  if (!again || *again != *pairs) __builtin_trap();
  return 0;
}
