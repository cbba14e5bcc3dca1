#pragma once

// calc.eval, an arithmetic evaluator that computes as it parses and runs no code, and
// text.stats, exact counts of a text. Both are pure functions of their input.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tool/builtin/builtin.hpp"

namespace kuvo::tool::builtin {

// calc.eval and text.stats, in this order. The options are not consulted.
std::vector<Def> calcDefinitions(const Options& o);

// One input value as a double: any JSON number, or a text that is (after trimming) a whole
// decimal or hexadecimal floating-point number, infinity or not-a-number. A text beyond the
// double range is none; one too small reads as 0.
std::optional<double> toFloat(const nlohmann::json& value);

// The value of expression with the named variables, as calc.eval computes it before rounding
// its result; a failure is a FailedError of the tool name.
kuvo::Result<double> evaluate(std::string_view expression,
                              const std::vector<std::pair<std::string, double>>& variables,
                              std::string_view tool_name);

// The handlers, exposed for tests.
kuvo::Result<nlohmann::json> evalHandler(const Context& ctx, const tool::Tool& t,
                                         const nlohmann::json& input);
kuvo::Result<nlohmann::json> textStatsHandler(const Context& ctx, const tool::Tool& t,
                                              const nlohmann::json& input);

// The number of ".", "!" and "?" of text; at least 1 for a text that is not blank.
std::int64_t countSentences(std::string_view text);

}  // namespace kuvo::tool::builtin
