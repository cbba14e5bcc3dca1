// JSON values from requests, the model and its tools on their way into the database: the form
// every store keeps goes into a document whole and comes back as it went in, and a value holding
// a key no store keeps is exactly one the encoder refuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/storage/bson.hpp"
#include "fuzz/json_values.hpp"
#include "pkg/json/json.hpp"

using kuvo::fuzz::values;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kuvo::json::Parse(text);
  if (!parsed) return 0;
  const bool unkept = kuvo::json::FindUnkeptKey(*parsed, "").has_value();
  if (static_cast<bool>(kuvo::storage::Doc().Json("v", *parsed).Err()) != unkept) __builtin_trap();

  const nlohmann::json kept = kuvo::json::Keepable(*parsed);
  if (kuvo::json::FindUnkeptKey(kept, "")) __builtin_trap();
  if (!unkept && kept != *parsed) __builtin_trap();
  if (values(kept) != values(*parsed)) __builtin_trap();  // no two members became one

  kuvo::storage::Doc d;
  d.Json("v", kept);
  if (d.Err()) __builtin_trap();
  const nlohmann::json back = d.Read().Json("v");
  // The text tells an unsigned integer from the nearest double, which == does not.
  if (back != kept || kuvo::json::Encode(back) != kuvo::json::Encode(kept)) __builtin_trap();
  return 0;
}
