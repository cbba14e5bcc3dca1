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
#include "pkg/json/json.hpp"
#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

// How an alias is read where it occurs in the folded text.
enum class reading {
  inside,  // anywhere, inside longer words too: "doları", "kanada dolari"
  word,    // where it begins a word, alone or with a Turkish suffix: "euroyu", not "Europa"
           // or "sterling"
  code,    // a currency code, as codeReadAt says
};

struct currencyAlias {
  std::string_view alias;  // folded
  std::string_view code;
  reading read = reading::inside;
  // The vowels a Turkish suffix glued onto the alias may begin with, after the way the alias is
  // said: "usd" is read "ü-es-de" ("USDnin", "usdye", never "USDA"), "eur" as letters or as the
  // euro ("EURye", "EURnun", "eurdan"), "euro" ends in o ("euroyu", "eurodan"). Empty: no
  // suffix glues on; "cad" and "aud" begin everyday words ("caddesi", "Audi").
  std::string_view suffixVowels = {};
};

// A suffix of any vowel: after "eur", said as letters or as the euro, and after a pair.
constexpr std::string_view kAnyVowel = "aeiu";

// The one table of what names a currency; the codes in it are the currencies the reader knows.
constexpr currencyAlias kCurrencyAliases[] = {
    {"dolar", "USD"},
    {"usd", "USD", reading::code, "ei"},
    {"amerikan dolari", "USD"},
    {"euro", "EUR", reading::word, "au"},
    {"eur", "EUR", reading::code, kAnyVowel},
    {"avro", "EUR"},
    {"sterlin", "GBP", reading::word, "ei"},
    {"gbp", "GBP", reading::code, "ei"},
    {"ingiliz sterlini", "GBP"},
    {"isvicre frangi", "CHF"},
    {"chf", "CHF", reading::code, "ei"},
    {"japon yeni", "JPY"},
    {"jpy", "JPY", reading::code, "ei"},
    {"kanada dolari", "CAD"},
    {"cad", "CAD", reading::code},
    {"avustralya dolari", "AUD"},
    {"aud", "AUD", reading::code},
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

// Whether the character at pos (or, with before, the one ending at pos) is a letter of any
// script: a typographic apostrophe or quote, or a no-break space, is none, whatever its bytes.
bool letterAt(std::string_view folded, std::size_t pos) {
  return pos < folded.size() && unicode::IsLetter(unicode::DecodeRune(folded.substr(pos)).rune);
}
bool letterBefore(std::string_view folded, std::size_t pos) {
  return pos > 0 && unicode::IsLetter(unicode::DecodeLastRune(folded.substr(0, pos)).rune);
}

struct amountMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  double value = 0;
};

// A number as people write it: thousands grouped by two or more separators alike read whole
// ("1.000.000", "1,000,000"), which parseLooseFloat leaves unread; anything else as that reads
// it ("1.500" 1500, "2,5" 2.5, "1.250,75" 1250.75). The text is a match of the amount pattern.
std::optional<double> numberOf(std::string_view written) {
  const std::size_t first = written.find_first_of(".,");
  if (first == std::string_view::npos || first > 3) return parseLooseFloat(written);
  std::string digits(written.substr(0, first));
  std::size_t groups = 0;
  for (std::size_t at = first; at < written.size(); at += 4) {
    const std::size_t next = std::min(written.find_first_of(".,", at + 1), written.size());
    if (written[at] != written[first] || next - at != 4) return parseLooseFloat(written);
    digits += written.substr(at + 1, 3);
    ++groups;
  }
  if (groups < 2) return parseLooseFloat(written);
  return json::ParseFloat(digits);
}

// Words said after a number that multiply it: "5 bin" is 5000, "2,5 milyon" 2500000.
struct multiplier {
  std::string_view word;
  int exponent;
};
constexpr multiplier kMultipliers[] = {{"bin", 3}, {"milyon", 6}, {"milyar", 9}};

// A multiplier said as a whole word after the blanks at pos: its exponent and where it ends.
struct multiplied {
  int exponent = 0;
  std::size_t end = 0;
};

std::optional<multiplied> multiplierAt(std::string_view folded, std::size_t pos) {
  while (pos < folded.size()) {
    const auto r = unicode::DecodeRune(folded.substr(pos));
    if (!unicode::IsSpace(r.rune)) break;
    pos += r.size;
  }
  for (const multiplier& m : kMultipliers) {
    const std::size_t end = pos + m.word.size();
    const bool digit_after = end < folded.size() && folded[end] >= '0' && folded[end] <= '9';
    if (folded.substr(pos).starts_with(m.word) && !letterAt(folded, end) && !digit_after) {
      return multiplied{m.exponent, end};
    }
  }
  return std::nullopt;
}

// Every match of the amount pattern that reads as a number, with the multiplier said after
// it, in text order. A multiplied amount is read from its decimal digits, so "4,1 milyon" is
// 4100000 exactly, not the product of two doubles; one beyond a double's range is none.
std::vector<amountMatch> amountsOf(std::string_view folded) {
  std::vector<amountMatch> out;
  re2::StringPiece input(folded.data(), folded.size());
  re2::StringPiece m;
  while (RE2::FindAndConsume(&input, amountPattern(), &m)) {
    std::optional<double> v = numberOf(std::string_view(m.data(), m.size()));
    if (!v) continue;
    const auto begin = static_cast<std::size_t>(m.data() - folded.data());
    std::size_t end = begin + m.size();
    if (const auto times = multiplierAt(folded, end)) {
      v = json::ParseFloat(json::FormatPlainFloat(*v) + "e" + std::to_string(times->exponent));
      if (!v) continue;
      end = times->end;
    }
    out.push_back({begin, end, *v});
  }
  return out;
}

// Blanks of any kind: "100\u00a0dolar" is a number right before its currency.
bool onlyBlanks(std::string_view s) { return unicode::TrimSpace(s).empty(); }

// The text folded by FoldTR, with the character of the original that each byte of the fold
// came from when that was an ASCII character (0 for a byte of anything else). FoldTR folds
// character by character, so folding each one alone gives the same text.
struct markedFold {
  std::string text;
  std::string ascii;
};

markedFold foldMarked(std::string_view text) {
  markedFold out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t size = unicode::DecodeRune(text.substr(i)).size;
    const bool ascii = size == 1 && static_cast<unsigned char>(text[i]) < 0x80;
    const std::string folded = text::FoldTR(text.substr(i, size));
    out.text += folded;
    out.ascii.append(folded.size(), ascii ? text[i] : '\0');
    i += size;
  }
  return out;
}

// The lira's code: half of a pair ("USDTRY"), never a currency to fetch.
constexpr std::string_view kLira = "try";

bool writtenInAscii(const markedFold& fold, std::size_t pos, std::size_t end) {
  return std::all_of(fold.ascii.begin() + pos, fold.ascii.begin() + end,
                     [](char c) { return c != '\0'; });
}

// The longest run of letters a code can carry: a second code and the longest stack of endings
// below ("lik" "ler" "imiz" "nden" "ki" "yken").
constexpr std::size_t kMaxGlued = 3 + 20;

// The letters glued on at pos, up to the first character that is none; nullopt when they are
// more than a code can carry, so another word.
std::optional<std::string_view> gluedAt(std::string_view folded, std::size_t pos) {
  std::size_t end = pos;
  while (letterAt(folded, end)) {
    end += unicode::DecodeRune(folded.substr(end)).size;
    if (end - pos > kMaxGlued) return std::nullopt;
  }
  return folded.substr(pos, end - pos);
}

// Turkish endings glued onto a noun, in the folded alphabet (ı as i, ü as u), slot by slot in
// the order they stack: a word takes at most one ending of each slot, left to right ("usd|ler|
// in", "eur|da|ki", "usd|yle"). Both vowels of a harmony pair and the endings with and without
// their buffer letter (y, n, s) are listed; which fits a code depends on how it is said.
const std::vector<std::vector<std::string_view>>& suffixSlots() {
  static const std::vector<std::vector<std::string_view>> slots = {
      {"lik", "luk"},
      {"ler", "lar"},
      // possessive
      {"si", "su", "i", "u", "m", "im", "um", "miz", "imiz", "umuz", "n", "in", "un", "niz",
       "iniz", "unuz"},
      // case: of, the, to, at, from, with, as
      {"nin", "nun", "in", "un", "yi", "yu", "ni", "nu", "i", "u", "ye", "ya", "ne", "na", "e",
       "a", "de", "da", "te", "ta", "nde", "nda", "den", "dan", "ten", "tan", "nden", "ndan", "le",
       "la", "yle", "yla", "ce", "ca", "nce", "nca"},
      {"ki"},
      // is, was, is said to be, if, while; the question glued on
      {"dir", "dur", "tir", "tur", "ydi", "ydu", "di", "du", "ymis", "ymus", "mis", "mus", "yse",
       "ysa", "se", "sa", "yken", "ken", "mi", "mu"},
  };
  return slots;
}

bool suffixFrom(std::string_view rest, std::size_t slot) {
  if (rest.empty()) return true;
  const auto& slots = suffixSlots();
  for (std::size_t s = slot; s < slots.size(); ++s) {
    for (std::string_view ending : slots[s]) {
      if (rest.starts_with(ending) && suffixFrom(rest.substr(ending.size()), s + 1)) return true;
    }
  }
  return false;
}

// Whether the letters glued onto an alias are a Turkish suffix whose first vowel fits the way
// the alias is said: "nin", "yi", "lerin", "daki" after "usd"; not "t", "ps", "ibor" or "a"
// ("USDT", "Gbps", "Euribor", "USDA").
bool turkishSuffix(std::string_view rest, std::string_view vowels) {
  if (rest.empty() || vowels.empty()) return false;
  const std::size_t vowel = rest.find_first_of("aeiou");
  if (vowel != std::string_view::npos && vowels.find(rest[vowel]) == std::string_view::npos) {
    return false;
  }
  return suffixFrom(rest, 0);
}

// Whether a code of the rate tool, or the lira's, stands at pos written in ASCII.
bool anyCodeAt(const markedFold& fold, std::size_t pos) {
  const std::string_view folded = fold.text;
  if (pos + 3 > folded.size() || !writtenInAscii(fold, pos, pos + 3)) return false;
  const std::string_view word = folded.substr(pos, 3);
  return word == kLira || std::ranges::any_of(kCurrencyAliases, [&](const currencyAlias& a) {
           return a.read == reading::code && a.alias == word;
         });
}

// Whether the lira's code, at the start of a word, stands right before pos: "TRYUSD".
bool liraRightBefore(const markedFold& fold, std::size_t pos) {
  if (pos < kLira.size()) return false;
  const std::size_t lira = pos - kLira.size();
  return fold.text.substr(lira, kLira.size()) == kLira && writtenInAscii(fold, lira, pos) &&
         !letterBefore(fold.text, lira);
}

// The whole words that ask for a rate right before a code: "Hangi kur? CAD."
constexpr std::string_view kRateWords[] = {
    "kur", "kuru", "kurun", "kurunu", "kurlar", "kurlari", "doviz", "dovizi", "parite", "paritesi"};

// Whether an amount ("100 CAD", "100CAD") or, past marks and blanks, a rate word ("kur? CAD")
// stands right before pos.
bool afterAmountOrRateWord(std::string_view folded, std::size_t pos) {
  auto back = [&](std::size_t& i, auto&& skip) {
    while (i > 0) {
      const auto r = unicode::DecodeLastRune(folded.substr(0, i));
      if (!skip(r.rune)) return;
      i -= r.size;
    }
  };
  std::size_t i = pos;
  back(i, [](char32_t r) { return unicode::IsSpace(r); });
  if (i > 0 && folded[i - 1] >= '0' && folded[i - 1] <= '9') return true;
  back(i, [](char32_t r) { return !unicode::IsLetter(r) && !unicode::IsDigit(r); });
  const std::size_t word_end = i;
  back(i, [](char32_t r) { return unicode::IsLetter(r); });
  return std::ranges::find(kRateWords, folded.substr(i, word_end - i)) != std::end(kRateWords);
}

// "Cad." is the street of an address ("Atatürk Cad. No:5", "Bağdat Cad.'deki", "KORE
// ŞEHİTLERİ CAD. NO:8"). The code is read where it is plainly the currency: before an ellipsis
// ("CAD...", no abbreviation's period), or in capitals ending the message or a sentence right
// after an amount or a rate word ("100 CAD.", "Hangi kur? CAD.").
bool streetAt(const markedFold& fold, std::size_t pos, const currencyAlias& a) {
  const std::string_view folded = fold.text;
  const std::size_t dot = pos + a.alias.size();
  if (a.alias != "cad" || dot >= folded.size() || folded[dot] != '.') return false;
  if (folded.substr(dot).starts_with("..")) return false;
  const bool capitals = std::all_of(fold.ascii.begin() + pos, fold.ascii.begin() + dot,
                                    [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool ends_sentence = dot + 1 == folded.size() ||
                             unicode::IsSpace(unicode::DecodeRune(folded.substr(dot + 1)).rune);
  return !(capitals && ends_sentence && afterAmountOrRateWord(folded, pos));
}

// How far around a code an address is looked for; an address is shorter.
constexpr std::size_t kAddressReach = 256;

// Whether the text from pos to end is part of a web or e-mail address: the run of characters
// between blanks that holds it has "@", "://" or "www." in it ("usd@firma.com",
// "https://example.com/gbp/"), or a full stop and a small letter follow it in a host name
// ("usd.edu"; "USD.Bugün" is a sentence that lacks its blank).
bool inAddress(const markedFold& fold, std::size_t pos, std::size_t end) {
  const std::string_view folded = fold.text;
  std::size_t from = pos;
  while (from > 0 && pos - from < kAddressReach) {
    const auto r = unicode::DecodeLastRune(folded.substr(0, from));
    if (unicode::IsSpace(r.rune)) break;
    from -= r.size;
  }
  std::size_t to = end;
  while (to < folded.size() && to - end < kAddressReach) {
    const auto r = unicode::DecodeRune(folded.substr(to));
    if (unicode::IsSpace(r.rune)) break;
    to += r.size;
  }
  const std::string_view run = folded.substr(from, to - from);
  for (std::string_view mark : {"@", "://", "www."}) {
    if (run.find(mark) != std::string_view::npos) return true;
  }
  return end + 1 < folded.size() && folded[end] == '.' && fold.ascii[end + 1] >= 'a' &&
         fold.ascii[end + 1] <= 'z';
}

// Whether the code written at pos of the folded text names its currency. A code is short
// enough to turn up inside ordinary words ("Audi", "caddesi", "Gbps"), and folding makes more
// of them ("Çad'ın" folds to "cad'in"), so it counts only written in ASCII letters, in any
// case, where it begins a word, and only as people write a currency.
bool codeReadAt(const markedFold& fold, std::size_t pos, const currencyAlias& a) {
  const std::string_view folded = fold.text;
  const std::size_t end = pos + a.alias.size();
  // Not the code: "Çad" (a Turkish word), or part of a web or e-mail address.
  if (!writtenInAscii(fold, pos, end) || inAddress(fold, pos, end)) return false;
  const std::optional<std::string_view> glued = gluedAt(folded, end);
  if (!glued) return false;
  // The second of a pair that the lira leads: "TRYUSD".
  if (letterBefore(folded, pos)) {
    return liraRightBefore(fold, pos) && (glued->empty() || turkishSuffix(*glued, kAnyVowel));
  }
  // On its own, whatever follows that is no letter: "USD'yi", "100USD", "USD’nin", "CAD kuru";
  // but not the street.
  if (glued->empty()) return !streetAt(fold, pos, a);
  // First in a pair of codes, or of a code and the lira, a suffix after the pair or none:
  // "USDTRY", "EURUSD", "CADTRY".
  if (anyCodeAt(fold, end)) {
    return glued->size() == 3 || turkishSuffix(glued->substr(3), kAnyVowel);
  }
  // With a Turkish suffix glued on: "USDnin", "usdyi", "EURnun", "GBPye"; "cad" and "aud" take
  // none.
  return turkishSuffix(*glued, a.suffixVowels);
}

// Whether a name read as a word stands at pos: at the start of a word, alone or with a Turkish
// suffix ("euroyu", "eurolar", "1,2 milyon euroluk", "sterlinle"), not in "Europa",
// "Eurovision" or "sterling gümüş".
bool wordReadAt(std::string_view folded, std::size_t pos, const currencyAlias& a) {
  if (letterBefore(folded, pos)) return false;
  const std::optional<std::string_view> glued = gluedAt(folded, pos + a.alias.size());
  return glued && (glued->empty() || turkishSuffix(*glued, a.suffixVowels));
}

// Whether the alias names its currency where it stands at pos of the folded text.
bool aliasReadAt(const markedFold& fold, std::size_t pos, const currencyAlias& a) {
  switch (a.read) {
    case reading::inside:
      return true;
    case reading::word:
      return wordReadAt(fold.text, pos, a);
    case reading::code:
      return codeReadAt(fold, pos, a);
  }
  return false;
}

// Where the alias is first read as its currency.
std::optional<std::size_t> aliasAt(const markedFold& fold, const currencyAlias& a) {
  const std::string_view folded = fold.text;
  for (auto pos = folded.find(a.alias); pos != std::string_view::npos;
       pos = folded.find(a.alias, pos + 1)) {
    if (aliasReadAt(fold, pos, a)) return pos;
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
  for (const Word& w : wordsWithPos(fold.text)) {
    for (const auto& a : kCurrencyAliases) {
      if (w.text != a.alias || !aliasReadAt(fold, w.pos, a)) continue;
      return mention{a.code, w.pos, w.pos + w.text.size()};
    }
  }
  // Several aliases may occur inside the text ("kanada dolari" holds "dolar"); the longest
  // one names the currency the user meant.
  const currencyAlias* best = nullptr;
  std::size_t at = 0;
  for (const auto& a : kCurrencyAliases) {
    const auto pos = aliasAt(fold, a);
    if (!pos) continue;
    if (best == nullptr || a.alias.size() > best->alias.size()) {
      best = &a;
      at = *pos;
    }
  }
  if (best == nullptr) return std::nullopt;
  return mention{best->code, at, at + best->alias.size()};
}

}  // namespace

const std::vector<std::string_view>& currencyCodes() {
  static const std::vector<std::string_view> codes = [] {
    std::vector<std::string_view> out;
    for (const auto& a : kCurrencyAliases) {
      if (a.read == reading::code) out.push_back(a.code);
    }
    return out;
  }();
  return codes;
}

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

std::vector<PrefetchCall> prefetchCalls(std::string_view text,
                                        const std::vector<llm::ToolSpec>& offered) {
  std::vector<PrefetchCall> out;
  const std::map<std::string, int> scores = intentScores(text);
  for (const prefetchRule& rule : prefetchRules()) {
    const bool is_offered = std::ranges::any_of(
        offered, [&](const llm::ToolSpec& t) { return t.Name == rule.tool; });
    auto score = scores.find(std::string(rule.tool));
    if (!is_offered || score == scores.end() || score->second < rule.minScore) continue;
    auto args = rule.args(text);
    if (!args || args->empty()) continue;
    out.push_back({std::string(rule.tool), std::move(*args)});
  }
  return out;
}

void Agent::prefetch(const Context& ctx, runState& st, const std::vector<llm::ToolSpec>& tools,
                     const std::string& text, const Input& in,
                     std::vector<llm::Message>& messages) {
  if (!runner_ || unicode::TrimSpace(text).empty()) return;
  for (const PrefetchCall& call : prefetchCalls(text, tools)) {
    if (ctx.Done()) return;
    prefetchOne(ctx, st, messages, call.tool, in, call.args);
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
