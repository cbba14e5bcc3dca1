// A chat message read for the currency it asks about, as the rate prefetch reads it. Whatever
// the bytes (cut characters, marks beyond ASCII, codes glued to anything), the reading ends and
// names one of the rate tool's currencies, or none; an amount is a finite number, never below
// zero, whatever multiplier or separators it was written with.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/prefetch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = kuvo::agent::exchangeRateArgs(text);
  if (!args) return 0;
  const auto& code = args->at("currency").get_ref<const std::string&>();
  const auto& codes = kuvo::agent::currencyCodes();
  if (std::ranges::find(codes, code) == codes.end()) __builtin_trap();
  if (auto it = args->find("amount");
      it != args->end() && !(std::isfinite(it->get<double>()) && it->get<double>() >= 0)) {
    __builtin_trap();
  }
  return 0;
}
