// text.stats: characters, words, lines, sentences, reading time and the most frequent words.

#include <algorithm>
#include <cmath>
#include <map>

#include "internal/tool/builtin/calc.hpp"
#include "internal/tool/builtin/files.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultTopWords = 10;
// Caps what a caller may ask for: a request for 80 words is answered with at most 50.
constexpr std::int64_t kMaxTopWords = 50;
constexpr double kWordsPerMinute = 200;

// Tokens of 3 or more letters and digits, counted over the lower-cased text.
std::map<std::string, std::int64_t> wordCounts(std::string_view text) {
  std::map<std::string, std::int64_t> counts;
  std::string token;
  // Counts code points beside the bytes in token, so length is judged in letters: "dü" takes 3
  // bytes but is 2 runes, and is dropped.
  std::size_t runes = 0;
  auto flush = [&] {
    if (runes > 2) ++counts[token];
    token.clear();
    runes = 0;
  };
  for (char32_t r : unicode::ToRunes(unicode::ToLower(text))) {
    if (unicode::IsLetter(r) || unicode::IsDigit(r)) {
      unicode::AppendRune(token, r);
      ++runes;
    } else {
      flush();
    }
  }
  // A text that ends in a letter or digit still has its last token pending here.
  flush();
  return counts;
}

}  // namespace

// Counts each end mark, not runs of them: "Bekle... Tamam!" gives 4, and the dot in 3.14 gives 1.
// Text without a mark is one sentence, unless it is blank, which gives 0.
std::int64_t countSentences(std::string_view text) {
  const auto n = static_cast<std::int64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c == '.' || c == '!' || c == '?'; }));
  if (n == 0 && !unicode::TrimSpace(text).empty()) return 1;
  return n;
}

kuvo::Result<json> textStatsHandler(const Context&, const tool::Tool& t, const json& input) {
  auto [text, ok] = inputString(input, "text");
  if (!ok) return kuvo::Fail(Fail(t.Name, "text boş olamaz"));

  const auto counts = wordCounts(text);
  std::vector<std::pair<std::string, std::int64_t>> order(counts.begin(), counts.end());
  // The map already holds the words in byte order; the stable sort keeps it among equals.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  // A topWords that is absent, refused by toInt, zero or negative leaves the default of 10 in
  // place.
  std::int64_t limit = kDefaultTopWords;
  if (auto it = input.find("topWords"); it != input.end()) {
    if (auto n = toInt(*it); n && *n > 0) limit = std::min(*n, kMaxTopWords);
  }
  json top = json::array();
  for (const auto& [word, count] : order) {
    if (static_cast<std::int64_t>(top.size()) >= limit) break;
    top.push_back({{"word", word}, {"count", count}});
  }

  // Words are split at white space here, unlike the tokens above: "e-posta" is one word, yet it
  // yields only the token "posta" for the ranking.
  const auto words = static_cast<std::int64_t>(unicode::Fields(text).size());
  double reading = std::round(static_cast<double>(words) / kWordsPerMinute * 1e15) / 1e15;
  if (reading == 0) reading = 0;
  // Characters are code points, not bytes. Lines are newlines plus one, so a text ending in a
  // newline counts the empty line after it.
  return json{{"characters", static_cast<std::int64_t>(unicode::RuneCount(text))},
              {"words", words},
              {"lines", static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1},
              {"sentences", countSentences(text)},
              {"readingMin", reading},
              {"topWords", std::move(top)}};
}

}  // namespace kuvo::tool::builtin
