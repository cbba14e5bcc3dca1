#pragma once

// Small helpers shared by the tests of the built-in tools.

#include <string>

#include <nlohmann/json.hpp>

#include "internal/tool/tool.hpp"
#include "pkg/errors/errors.hpp"

namespace kuvo::tool::builtin::testutil {

// A tool record that carries only its name, as handlers see it.
inline Tool toolNamed(std::string name) {
  Tool t;
  t.Name = std::move(name);
  return t;
}

// The reason of a FailedError, or the message of any other error.
inline std::string reasonOf(const Error& err) {
  const auto* f = errors::As<FailedError>(err);
  return f ? f->Reason : err.Message();
}

// The reason of a failed call, or "" when it succeeded.
inline std::string reasonOf(const kuvo::Result<nlohmann::json>& got) {
  return got ? std::string() : reasonOf(got.error());
}

// The tool a failure names, or "" for any other error.
inline std::string toolOf(const Error& err) {
  const auto* f = errors::As<FailedError>(err);
  return f ? f->Tool : std::string();
}

}  // namespace kuvo::tool::builtin::testutil
