#pragma once

// Coercion of tool arguments written by the model into the types that the tool's input schema
// declares. Models send "1.250,50" for a number, "evet" for a boolean, an object serialised into
// a string, or a file path that repeats the tool root; these are fixed here where the fix is
// unambiguous, and anything else is left for the tool's own schema check to reject.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace kuvo::agent {

// The arguments to use for a call of `tool`: normalizeArgs, then the "path" clean-up for the
// file tools ("fs." prefix). The input is never changed; `changed` tells whether the result
// differs from it. `schema` may be null (no offered tool of that name).
nlohmann::json normalizeArgsInPlace(std::string_view tool, const nlohmann::json* schema,
                                    const nlohmann::json& args, bool* changed = nullptr);

// Each top-level argument whose property schema declares a "type" is coerced to it.
nlohmann::json normalizeArgs(const nlohmann::json* schema, const nlohmann::json& args,
                             bool* changed = nullptr);

// One value coerced by the property schema's "type"; nullopt when it stays as it is. A text
// holding a whole number, with or without a zero fraction ("9.007.199.254.740.993,00"), becomes
// that exact integer for "integer" and "number" alike when it fits the signed or unsigned 64-bit
// range; other numbers go through toFloat. A float given for "string" is written in its
// shortest plain decimal form.
std::optional<nlohmann::json> coerceValue(const nlohmann::json& prop, const nlohmann::json& value);

// A number read from a JSON number or a loosely written text.
std::optional<double> toFloat(const nlohmann::json& value);

// Reads numbers written with Turkish or English separators, blanks and percent signs:
// "1.250,50" -> 1250.5, "2,500" -> 2500, "12,5" -> 12.5, "%18" -> 18.
std::optional<double> parseLooseFloat(std::string_view text);

// A file-tool path without backslashes, the tool-root prefix, "./" or a leading "/".
std::string normalizePath(std::string_view path);

}  // namespace kuvo::agent
