#pragma once

// Shared by the fuzz targets that check no value of a JSON value was lost on its way.

#include <cstddef>

#include <nlohmann/json.hpp>

namespace kuvo::fuzz {

// How many values v holds, itself included: every scalar, array and object. Two members that
// became one would leave fewer.
inline std::size_t values(const nlohmann::json& v) {
  std::size_t n = 1;
  if (v.is_structured()) {
    for (const auto& e : v) n += values(e);
  }
  return n;
}

}  // namespace kuvo::fuzz
