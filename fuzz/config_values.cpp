// Configuration values from the environment: every key is given the same outside text. Reading
// and validating must finish on anything, and the list rule gives only trimmed, non-empty items.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "pkg/unicode/unicode.hpp"

namespace c = kuvo::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  c::Environment env;
  env.Get = [&](const std::string&) -> std::optional<std::string> { return text; };
  env.Set = [](const std::string&, const std::string&) {};

  c::Config cfg = c::Read(env);
  (void)cfg.Validate();
  (void)c::getInt(env, "K", 7);
  (void)c::getFloat(env, "K", 0.5);
  (void)c::getDuration(env, "K", std::chrono::seconds(3));
  (void)c::getBool(env, "K", true);
  (void)c::getString(env, "K", "varsayılan");
  (void)c::IsLoopbackAddr(text);
  for (const std::string& item : c::splitList(text)) {
    if (item.empty() || kuvo::unicode::TrimSpace(item) != item) __builtin_trap();
  }
  return 0;
}
