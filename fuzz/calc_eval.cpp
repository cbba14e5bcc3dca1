// Expressions from the model: the calculator must answer every one with a number or a failure
// of its own, never crash or run out of stack, and never return what JSON cannot carry.
// An input "expression\0name" also defines the variable name (as 2).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tool/builtin/calc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json input = json::object();
  const std::size_t nul = text.find('\0');
  input["expression"] = std::string(text.substr(0, nul));
  if (nul != std::string_view::npos) {
    input["variables"] = json{{std::string(text.substr(nul + 1)), 2}};
  }
  kuvo::tool::Tool t;
  t.Name = "calc.eval";
  auto got = kuvo::tool::builtin::evalHandler(kuvo::Context::Background(), t, input);
  if (!got) {
    const auto* failed = kuvo::errors::As<kuvo::tool::FailedError>(got.error());
    if (failed == nullptr || failed->Tool != "calc.eval" || failed->Reason.empty()) {
      __builtin_trap();
    }
    return 0;
  }
  const double v = (*got)["result"].get<double>();
  if (!std::isfinite(v) || (v == 0 && std::signbit(v))) __builtin_trap();
  if ((*got)["expression"] != input["expression"]) __builtin_trap();
  return 0;
}
