// Record data as the model or a confirmation form supplies it: every kind must clean it for an add
// and for an update without failing, and what it keeps must be stored forms only.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/tool/builtin/biz.hpp"
#include "pkg/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kuvo::tool::builtin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto input = kuvo::json::Parse(text);
  if (!input) return 0;
  for (const bizSpec& spec : bizSpecs()) {
    for (bool updating : {false, true}) {
      auto [clean, msgs] = spec.normalize(*input, updating, "2024-05-10");
      for (const auto& [key, value] : clean.items()) {
        const bizField* f = spec.field(key);
        if (f == nullptr) __builtin_trap();
        if (value.is_null()) continue;
        if (f->Kind == "number") {
          double v = value.get<double>();
          if (!std::isfinite(v) || v < 0) __builtin_trap();
        } else if (f->Kind == "date" && !parseBizDate(value.get<std::string>())) {
          __builtin_trap();
        }
      }
    }
    (void)spec.resolve({*input}, text);
  }
  return 0;
}
