#pragma once

// unit.convert and unit.list over one fixed table of seven dimensions, built once.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tool/builtin/builtin.hpp"

namespace kuvo::tool::builtin {

// unit.convert and unit.list, in this order. The options are not consulted.
std::vector<Def> convertDefinitions(const Options& o);

// The unit key a user's text stands for: trimmed, lower-cased, "²" read as "2", aliases
// mapped to their key; any other text stands for itself.
std::string normalizeUnit(std::string_view text);

// The handlers, exposed for tests.
kuvo::Result<nlohmann::json> convertHandler(const Context& ctx, const tool::Tool& t,
                                            const nlohmann::json& input);
kuvo::Result<nlohmann::json> convertListHandler(const Context& ctx, const tool::Tool& t,
                                                const nlohmann::json& input);

}  // namespace kuvo::tool::builtin
