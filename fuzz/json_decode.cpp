// JSON text from clients, the model and stored files: decoding must fail cleanly, and whatever it
// accepts must survive a round trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/json_values.hpp"
#include "pkg/json/json.hpp"

using kuvo::fuzz::values;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kuvo::json::Parse(text);
  // Keys as a saving request reads them: the same texts parse, and where every key is one a
  // store keeps as it is, the value is exactly the repaired one (no key was changed or merged).
  auto sent = kuvo::json::Parse(text, {}, kuvo::json::Keys::kAsSent);
  if (sent.has_value() != parsed.has_value()) __builtin_trap();
  if (!parsed) return 0;
  if (!kuvo::json::FindUnkeptKey(*sent, "") && *sent != *parsed) __builtin_trap();
  if (!kuvo::json::Parse(kuvo::json::Encode(*sent))) __builtin_trap();
  // As the model's calls are read: every member as sent is kept, under a name every store and
  // tool keeps, and reading the result again changes nothing.
  auto kept = kuvo::json::ParseKeepable(text);
  if (!kept || kuvo::json::FindUnkeptKey(*kept, "") || values(*sent) != values(*kept)) {
    __builtin_trap();
  }
  if (*kuvo::json::ParseKeepable(kuvo::json::Encode(*kept)) != *kept) __builtin_trap();
  std::string once = kuvo::json::Encode(*parsed);
  auto again = kuvo::json::Parse(once);
  if (!again) __builtin_trap();
  if (kuvo::json::Encode(*again) != once) __builtin_trap();
  (void)kuvo::json::ParseOrdered(text);
  return 0;
}
