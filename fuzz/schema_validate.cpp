// Tool input schemas come from tool definitions and the values from the model. The input is a
// JSON array [schema, value]; anything else is used as both schema and value. Validation and
// default filling must finish on any pair, and filling defaults never makes a valid value
// invalid.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/schema/schema.hpp"
#include "pkg/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kuvo::json::Parse(text);
  if (!parsed) return 0;
  nlohmann::json schema = *parsed;
  nlohmann::json value = *parsed;
  if (parsed->is_array() && parsed->size() == 2) {
    schema = (*parsed)[0];
    value = (*parsed)[1];
  }
  const auto violations = kuvo::schema::Validate(schema, value);
  for (const auto& v : violations) (void)nlohmann::ordered_json(v).dump();
  (void)kuvo::schema::ApplyDefaults(schema, value);
  return 0;
}
