#include "internal/agent/prefetch.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <re2/re2.h>

#include "internal/agent/agent.hpp"
#include "internal/agent/args.hpp"
#include "internal/agent/toolrank.hpp"
#include "pkg/id/id.hpp"
#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

struct currencyAlias {
  std::string_view alias;  // folded
  std::string_view code;
};

constexpr currencyAlias kCurrencyAliases[] = {
    {"dolar", "USD"},          {"usd", "USD"},          {"amerikan dolari", "USD"},
    {"euro", "EUR"},           {"eur", "EUR"},          {"avro", "EUR"},
    {"sterlin", "GBP"},        {"gbp", "GBP"},          {"ingiliz sterlini", "GBP"},
    {"isvicre frangi", "CHF"}, {"chf", "CHF"},          {"japon yeni", "JPY"},
    {"jpy", "JPY"},            {"kanada dolari", "CAD"}, {"cad", "CAD"},
    {"avustralya dolari", "AUD"}, {"aud", "AUD"},
};

struct prefetchRule {
  std::string_view tool;
  int minScore;
  std::function<std::optional<nlohmann::json>(std::string_view)> args;
};

const std::vector<prefetchRule>& prefetchRules() {
  static const std::vector<prefetchRule> rules = {
      {"web.exchange_rate", 3, exchangeRateArgs},
  };
  return rules;
}

const RE2& amountPattern() {
  static const RE2 re("(\\d+(?:[.,]\\d+)*)");
  return re;
}

struct amountMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  double value = 0;
};

// Every match of the amount pattern that reads as a number, in text order.
std::vector<amountMatch> amountsOf(std::string_view folded) {
  std::vector<amountMatch> out;
  re2::StringPiece input(folded.data(), folded.size());
  re2::StringPiece m;
  while (RE2::FindAndConsume(&input, amountPattern(), &m)) {
    if (auto v = parseLooseFloat(std::string_view(m.data(), m.size()))) {
      const auto begin = static_cast<std::size_t>(m.data() - folded.data());
      out.push_back({begin, begin + m.size(), *v});
    }
  }
  return out;
}

bool onlyBlanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

// The text folded by FoldTR, with a mark on each byte of the fold that an ASCII character of
// the original became. FoldTR folds character by character, so folding each one alone gives
// the same text.
struct markedFold {
  std::string text;
  std::vector<bool> fromAscii;
};

markedFold foldMarked(std::string_view text) {
  markedFold out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t size = unicode::DecodeRune(text.substr(i)).size;
    const bool ascii = size == 1 && static_cast<unsigned char>(text[i]) < 0x80;
    const std::string folded = text::FoldTR(text.substr(i, size));
    out.text += folded;
    out.fromAscii.insert(out.fromAscii.end(), folded.size(), ascii);
    i += size;
  }
  return out;
}

// A currency code ("usd", "cad") is short enough to turn up inside ordinary words ("Audi",
// "caddesi"), and folding makes more of them: "Çad'ın" (the country) folds to "cad'in". So a
// code counts only where it begins a word, written in ASCII letters in any case ("Çad" is a
// Turkish word, not the code), and only as people write a currency:
// - on its own, whatever surrounds it that is no letter: "USD'yi", "100USD", "USD’nin";
// - at the start of a pair of codes, or of a code and the lira: "USDTRY", "EURUSD", "CADTRY"
//   name the first currency that is not the lira ("TRYUSD" the second);
// - with a suffix glued on ("USDnin", "usdyi"), except for the two codes that begin everyday
//   words ("cad", "aud"), which keep to the first two.
// "Cad." is the street ("Atatürk Cad."), never the code. Names ("doları", "euroyu") and the
// two-word aliases are still found inside words.
bool isCode(const currencyAlias& a) { return a.alias == unicode::ToLower(a.code); }

// The lira's code: half of a pair ("USDTRY"), never a currency to fetch.
constexpr std::string_view kLira = "try";

bool writtenInAscii(const markedFold& fold, std::size_t pos, std::size_t size) {
  for (std::size_t i = pos; i < pos + size; ++i) {
    if (!fold.fromAscii[i]) return false;
  }
  return true;
}

// Whether the character at pos (or, with before, the one ending at pos) is a letter of any
// script: a typographic apostrophe or quote, or a no-break space, is none, whatever its bytes.
bool letterAt(std::string_view folded, std::size_t pos) {
  return pos < folded.size() && unicode::IsLetter(unicode::DecodeRune(folded.substr(pos)).rune);
}
bool letterBefore(std::string_view folded, std::size_t pos) {
  return pos > 0 && unicode::IsLetter(unicode::DecodeLastRune(folded.substr(0, pos)).rune);
}

// Whether a code of the rate tool, or the lira's, stands at pos written in ASCII.
bool anyCodeAt(const markedFold& fold, std::size_t pos) {
  const std::string_view folded = fold.text;
  if (pos + 3 > folded.size() || !writtenInAscii(fold, pos, 3)) return false;
  const std::string_view word = folded.substr(pos, 3);
  return word == kLira || std::ranges::any_of(kCurrencyAliases, [&](const currencyAlias& a) {
           return isCode(a) && a.alias == word;
         });
}

// Whether the code at pos (written there in the folded text) names the currency.
bool codeReadAt(const markedFold& fold, std::size_t pos, std::string_view code) {
  const std::string_view folded = fold.text;
  if (!writtenInAscii(fold, pos, code.size())) return false;
  const std::size_t end = pos + code.size();
  if (letterBefore(folded, pos)) {
    // The second of a pair that the lira leads.
    return pos >= kLira.size() && folded.substr(pos - kLira.size(), kLira.size()) == kLira &&
           writtenInAscii(fold, pos - kLira.size(), kLira.size()) &&
           !letterBefore(folded, pos - kLira.size());
  }
  if (!letterAt(folded, end)) return !(code == "cad" && end < folded.size() && folded[end] == '.');
  if (anyCodeAt(fold, end)) return true;
  return code != "cad" && code != "aud";
}

// Where the code is first read as the currency.
std::optional<std::size_t> codeAt(const markedFold& fold, std::string_view code) {
  const std::string_view folded = fold.text;
  for (auto pos = folded.find(code); pos != std::string_view::npos;
       pos = folded.find(code, pos + 1)) {
    if (codeReadAt(fold, pos, code)) return pos;
  }
  return std::nullopt;
}

// Where the currency is named in the folded text.
struct mention {
  std::string_view code;
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::optional<mention> currencyMention(const markedFold& fold) {
  const std::string_view folded = fold.text;
  for (const Word& w : wordsWithPos(folded)) {
    for (const auto& a : kCurrencyAliases) {
      if (w.text != a.alias || (isCode(a) && !codeReadAt(fold, w.pos, a.alias))) continue;
      return mention{a.code, w.pos, w.pos + w.text.size()};
    }
  }
  // Several aliases may occur inside the text ("kanada dolari" holds "dolar"); the longest
  // one names the currency the user meant. A code is read only as codeReadAt says.
  const currencyAlias* best = nullptr;
  std::size_t at = 0;
  for (const auto& a : kCurrencyAliases) {
    const auto found = isCode(a) ? codeAt(fold, a.alias) : std::optional(folded.find(a.alias));
    if (!found || *found == std::string_view::npos) continue;
    const std::size_t pos = *found;
    if (best == nullptr || a.alias.size() > best->alias.size()) {
      best = &a;
      at = pos;
    }
  }
  if (best == nullptr) return std::nullopt;
  return mention{best->code, at, at + best->alias.size()};
}

}  // namespace

std::optional<double> firstAmount(std::string_view folded) {
  auto all = amountsOf(folded);
  if (all.empty()) return std::nullopt;
  return all.front().value;
}

std::optional<nlohmann::json> exchangeRateArgs(std::string_view text) {
  const markedFold fold = foldMarked(text);
  const std::string& folded = fold.text;
  auto cur = currencyMention(fold);
  if (!cur) return std::nullopt;
  nlohmann::json args = {{"currency", std::string(cur->code)}};
  const std::vector<amountMatch> amounts = amountsOf(folded);
  // The number that goes with the currency ("100 dolar", "dolar 100") beats a year or any
  // other number earlier in the text.
  std::optional<double> amount;
  for (const auto& a : amounts) {
    if (a.end <= cur->begin &&
        onlyBlanks(std::string_view(folded).substr(a.end, cur->begin - a.end))) {
      amount = a.value;
    }
  }
  if (!amount) {
    for (const auto& a : amounts) {
      if (a.begin >= cur->end &&
          onlyBlanks(std::string_view(folded).substr(cur->end, a.begin - cur->end))) {
        amount = a.value;
        break;
      }
    }
  }
  if (!amount && !amounts.empty()) amount = amounts.front().value;
  if (amount) args["amount"] = *amount;
  return args;
}

void Agent::prefetch(const Context& ctx, runState& st, const std::vector<llm::ToolSpec>& tools,
                     const std::string& text, const Input& in,
                     std::vector<llm::Message>& messages) {
  if (!runner_ || unicode::TrimSpace(text).empty()) return;
  const std::map<std::string, int> scores = intentScores(text);
  for (const prefetchRule& rule : prefetchRules()) {
    const bool offered = std::any_of(tools.begin(), tools.end(),
                                     [&](const llm::ToolSpec& t) { return t.Name == rule.tool; });
    auto score = scores.find(std::string(rule.tool));
    if (!offered || score == scores.end() || score->second < rule.minScore) continue;
    if (ctx.Done()) return;
    auto args = rule.args(text);
    if (!args || args->empty()) continue;
    prefetchOne(ctx, st, messages, std::string(rule.tool), in, *args);
  }
}

void Agent::prefetchOne(const Context& ctx, runState& st, std::vector<llm::Message>& messages,
                        const std::string& tool, const Input& in, const nlohmann::json& args) {
  const std::string call_id = id::New("tc");
  send(protocol::kServerToolStart, protocol::ToolStartPayload{call_id, tool, args}, in);
  const auto started = std::chrono::steady_clock::now();
  Result<ToolResult> ran = runner_->Run(
      ctx, ToolRequest{.Tool = tool,
                       .Input = args,
                       .UserID = in.UserID,
                       .ConversationID = in.ConversationID,
                       .AddressGroup = in.AddressGroup});
  const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();

  conversation::ToolRun rec;
  rec.CallID = call_id;
  rec.Name = tool;
  rec.DurationMs = elapsed;
  if (auto p = ToolPreview(args, kPreviewLimit)) rec.Input = std::move(*p);
  protocol::ToolResultPayload res;
  res.CallID = call_id;
  res.Name = tool;
  res.DurationMs = elapsed;

  if (!ran) {
    const std::string msg = ran.error().Message();
    res.Status = rec.Status = "error";
    res.Error = rec.Error = msg;
    send(protocol::kServerToolResult, res, in);
    log_->Warn("ön çalıştırma başarısız",
               {{"tool", tool}, {"err", ran.error()}, {"conversation", in.ConversationID}});
    publish(ctx, event::kToolExecuted, in, {{"tool", tool}, {"result", "error"}, {"error", msg}});
    st.add(std::move(rec));
    return;
  }

  res.Status = rec.Status = "success";
  res.Output = ran->Output;
  res.UI = rec.UI = ran->UI;
  if (auto p = ToolPreview(ran->Output, kPreviewLimit)) rec.Output = std::move(*p);
  send(protocol::kServerToolResult, res, in);
  publish(ctx, event::kToolExecuted, in,
          {{"tool", tool}, {"result", "success"}, {"via", "prefetch"}, {"durationMs", elapsed}});
  st.add(std::move(rec));
  st.remember(tool, args, *ran);
  messages.push_back({"user", "[" + tool +
                                  " — SUNUCU SENİN İÇİN ŞİMDİ ÇALIŞTIRDI, GEÇERLİ VE GÜNCEL "
                                  "VERİDİR]\n" +
                                  toolResultText(tool, ran->Output) +
                                  "\nKullanıcıya bu değeri aktar. Başka kaynaktan/yatırımdan "
                                  "kur UYDURMA."});
}

}  // namespace kuvo::agent
