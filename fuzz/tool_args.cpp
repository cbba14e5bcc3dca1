// Tool arguments as models write them, coerced to the types of the tool's input schema. The
// input is taken as an arguments object when it is one; otherwise its text is given to every
// property. Coercion must finish on anything, keep the argument names, and say truly whether it
// changed something; strict number parsing must read back what it prints.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/args.hpp"
#include "pkg/json/json.hpp"

namespace a = kuvo::agent;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const json schema = {
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}}},
        {"n", {{"type", "number"}}},
        {"i", {{"type", "integer"}}},
        {"b", {{"type", "boolean"}}},
        {"o", {{"type", "object"}}},
        {"arr", {{"type", "array"}}},
        {"s", {{"type", "string"}}},
        {"odd", {{"type", json::array({"string", 5})}}}}}};

  json args;
  if (auto parsed = kuvo::json::Parse(text); parsed && parsed->is_object()) {
    args = std::move(*parsed);
  } else {
    const std::string s(text);
    args = {{"path", s}, {"n", s}, {"i", s}, {"b", s}, {"o", s}, {"arr", s}, {"s", s}, {"odd", s}};
  }
  for (std::string_view tool : {"fs.read", "calc"}) {
    bool changed = false;
    json out = a::normalizeArgsInPlace(tool, &schema, args, &changed);
    if (!changed && out != args) __builtin_trap();
    if (out.is_object() != args.is_object() || out.size() != args.size()) __builtin_trap();
    for (const auto& [key, value] : args.items()) {
      if (!out.contains(key)) __builtin_trap();
    }
  }

  if (a::normalizePath(text).find('\\') != std::string::npos) __builtin_trap();
  (void)a::parseLooseFloat(text);
  if (auto v = kuvo::json::ParseFloat(text); v && std::isfinite(*v)) {
    auto again = kuvo::json::ParseFloat(kuvo::json::FormatPlainFloat(*v));
    if (!again || *again != *v) __builtin_trap();
  }
  return 0;
}
