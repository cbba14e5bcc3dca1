// The model's answer to the learning request: whatever it writes, reading it must not fail, and
// what comes out must be what the learner is promised: at most three decisions, actions and
// kinds trimmed and lower-cased, importance within 0 to 1, content normalised.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/memory/learn.hpp"
#include "pkg/unicode/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decisions = kuvo::memory::ParseDecisions(text);
  if (decisions.size() > kuvo::memory::kMaxDecisions) __builtin_trap();
  for (const auto& d : decisions) {
    if (!(d.Importance >= 0 && d.Importance <= 1)) __builtin_trap();
    if (d.Action != kuvo::unicode::ToLower(kuvo::unicode::TrimSpace(d.Action))) __builtin_trap();
    if (d.Content != kuvo::memory::Normalize(d.Content)) __builtin_trap();
  }
  return 0;
}
