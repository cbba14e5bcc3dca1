#include "pkg/text/text.hpp"

#include <algorithm>

#include "pkg/unicode/unicode.hpp"

namespace kuvo::text {
namespace {

// The Turkish letters and their plain ASCII stand-ins; 0 means "not in the table".
constexpr char FoldTurkish(char32_t r) {
  switch (r) {
    case U'İ': case U'I': case U'ı': return 'i';
    case U'Ç': case U'ç': return 'c';
    case U'Ş': case U'ş': return 's';
    case U'Ğ': case U'ğ': return 'g';
    case U'Ö': case U'ö': return 'o';
    case U'Ü': case U'ü': return 'u';
    default: return 0;
  }
}

// The letters of FoldSearch.
constexpr char FoldSearchTable(char32_t r) {
  switch (r) {
    case U'ı': case U'İ': case U'î': case U'Î': return 'i';
    case U'ş': case U'Ş': return 's';
    case U'ğ': case U'Ğ': return 'g';
    case U'ü': case U'Ü': case U'û': case U'Û': return 'u';
    case U'ö': case U'Ö': return 'o';
    case U'ç': case U'Ç': return 'c';
    case U'â': case U'Â': return 'a';
    default: return 0;
  }
}

// The letters of FoldCase: every capital or dotless i (ToLower alone keeps ı as it is).
constexpr char FoldCaseTable(char32_t r) {
  switch (r) {
    case U'I': case U'ı': case U'İ': return 'i';
    default: return 0;
  }
}

// Replaces the runes the table knows, lower-cases the others.
template <char (*Table)(char32_t)>
std::string foldWith(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unicode::Decoded d = unicode::DecodeRune(s.substr(i));
    if (char ascii = Table(d.rune)) {
      out.push_back(ascii);
    } else {
      // Lower-casing rune by rune after the table is the same as doing it in a second pass:
      // the table's output is already lower-case ASCII.
      unicode::AppendRune(out, unicode::ToLower(d.rune));
    }
    i += d.size;
  }
  return out;
}

}  // namespace

std::string FoldTR(std::string_view s) { return foldWith<FoldTurkish>(s); }

std::string FoldSearch(std::string_view s) { return foldWith<FoldSearchTable>(s); }

std::string FoldCase(std::string_view s) { return foldWith<FoldCaseTable>(s); }

char32_t FoldSearchRune(char32_t r) {
  if (char ascii = FoldSearchTable(r)) return static_cast<char32_t>(ascii);
  return unicode::ToLower(r);
}

std::string_view SearchStem(std::string_view word) {
  constexpr std::size_t kMinStem = 4;
  constexpr std::size_t kMaxCut = 4;
  const std::size_t runes = unicode::RuneCount(word);
  const std::size_t keep = runes > kMinStem ? runes - std::min(kMaxCut, runes - kMinStem) : runes;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < keep && pos < word.size(); ++i) {
    pos += unicode::DecodeRune(word.substr(pos)).size;
  }
  return word.substr(0, pos);
}

std::vector<std::string> SearchStems(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const std::string& w : words) out.emplace_back(SearchStem(w));
  return out;
}

}  // namespace kuvo::text
