// The multi-pattern matcher against looking for each pattern on its own: the first line is the
// text, every further line a pattern. The full table, the trie edges and the path that skips
// patterns by the text's runs of three bytes must all count the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/text/patterns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string_view text = input.substr(0, eol);
  std::vector<std::string> patterns;
  for (std::size_t at = eol + 1; at <= input.size() && patterns.size() < 80;) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    patterns.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  std::size_t want = 0;
  for (const std::string& p : patterns) want += text.find(p) != std::string_view::npos ? 1 : 0;

  kuvo::text::PatternSet dense(patterns);
  kuvo::text::PatternSet sparse(patterns, 0);
  kuvo::text::Trigrams runs;
  runs.Add(text);
  if (dense.CountIn({text}) != want) __builtin_trap();
  if (sparse.CountIn({text}) != want) __builtin_trap();
  if (dense.CountIn({text}, runs) != want) __builtin_trap();
  if (dense.MostIn(runs) < want) __builtin_trap();
  return 0;
}
