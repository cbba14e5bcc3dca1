// The business-records file as the server finds it on disk: decoding must fail cleanly, and a
// state it accepts must be written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/tool/builtin/biz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kuvo::tool::builtin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeBizData(text);
  if (!decoded) return 0;
  const std::string once = encodeBizData(*decoded);
  auto again = decodeBizData(once);
  if (!again) __builtin_trap();
  if (encodeBizData(*again) != once) __builtin_trap();
  return 0;
}
