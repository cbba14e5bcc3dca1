// Markup from uploads: stripping it must take any bytes without crashing, and valid UTF-8 in
// must stay valid UTF-8 out (no match may cut a character in two).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/knowledge/parse.hpp"
#include "pkg/unicode/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  std::string out = kuvo::knowledge::stripHTML(html);
  if (kuvo::unicode::ValidUTF8(html) && !kuvo::unicode::ValidUTF8(out)) __builtin_trap();
  return 0;
}
