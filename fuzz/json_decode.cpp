// JSON text from clients, the model and stored files: decoding must fail cleanly, and whatever it
// accepts must survive a round trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kuvo::json::Parse(text);
  if (!parsed) return 0;
  std::string once = kuvo::json::Encode(*parsed);
  auto again = kuvo::json::Parse(once);
  if (!again) __builtin_trap();
  if (kuvo::json::Encode(*again) != once) __builtin_trap();
  (void)kuvo::json::ParseOrdered(text);
  return 0;
}
