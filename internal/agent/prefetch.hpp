#pragma once

// Currency questions: the server runs the rate tool itself before the model is asked, so that
// the model passes on a fresh rate instead of making one up.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/llm/llm.hpp"

namespace kuvo::agent {

// A tool run that the prefetch makes before the model is asked.
struct PrefetchCall {
  std::string tool;
  nlohmann::json args;
};

// What the prefetch runs for a message, rule by rule: each rule whose tool is offered and whose
// intent score the text reaches, with the arguments its builder makes; a rule whose builder
// makes none is left out.
std::vector<PrefetchCall> prefetchCalls(std::string_view text,
                                        const std::vector<llm::ToolSpec>& offered);

// {"currency": code} plus "amount" when the text holds a number; nullopt without a currency.
// A currency code ("USD", "cad") counts only at the start of a word, written in ASCII letters:
// on its own ("USD'yi", "100USD"), first in a pair ("USDTRY", "EURUSD"), or with a Turkish
// suffix glued on ("USDnin", "eurdan", not "USDT" or "Gbps"), except "cad" and "aud", which
// begin everyday words; never inside a web or e-mail address; "Cad." is a street. Names are
// found inside words ("doları", "Kanada doları"), "euro" and "sterlin" where a word begins with
// them ("euroyu", not "Europa").
// The amount is the number written next to the currency mention ("100 dolar", "dolar 100",
// "5 bin dolar"); without one, the first number of the text.
std::optional<nlohmann::json> exchangeRateArgs(std::string_view text);

// The codes of the currencies a text can name, as the rate tool takes them ("USD").
const std::vector<std::string_view>& currencyCodes();

// The first number of the folded text that reads as a loosely written number, thousands grouped
// by several separators ("1.000.000") and a multiplier said after it ("5 bin") included.
std::optional<double> firstAmount(std::string_view folded);

}  // namespace kuvo::agent
