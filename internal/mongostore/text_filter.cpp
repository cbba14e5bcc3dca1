#include "internal/mongostore/text_filter.hpp"

#include <cstdio>
#include <unordered_map>

#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::mongostore {
namespace {

// The runes that fold to another rune, by the rune they fold to. No case mapping reaches beyond
// the first two planes, so the table is made from those once.
const std::unordered_map<char32_t, std::u32string>& foldedFrom() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<char32_t, std::u32string>();
    for (char32_t r = 0; r < 0x20000; ++r) {
      if (r >= 0xD800 && r <= 0xDFFF) continue;
      const char32_t f = text::FoldSearchRune(r);
      if (f != r) (*m)[f].push_back(r);
    }
    return m;
  }();
  return *table;
}

// r as a literal of the pattern, inside a class or out: ASCII letters and digits as they are,
// other printable ASCII behind a backslash, control characters by their code (both the server
// and the test peer read \x{..}), and every other rune as its UTF-8 bytes.
void appendLiteral(std::string& re, char32_t r) {
  if (r < 0x80) {
    const char c = static_cast<char>(r);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      re += c;
    } else if (r >= 0x20 && r < 0x7F) {
      re += '\\';
      re += c;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\x{%02x}", static_cast<unsigned>(r));
      re += buf;
    }
    return;
  }
  unicode::AppendRune(re, r);
}

}  // namespace

bool AddTextQuery(storage::Doc& filter, std::string_view query,
                  std::initializer_list<std::string_view> fields) {
  const std::string q = unicode::TrimSpace(query);
  if (q.empty()) return false;
  filter.AnyContainsIgnoringCase(fields, q);
  return true;
}

std::string TagPattern(std::string_view tag) {
  const auto& from = foldedFrom();
  const std::string folded = text::FoldSearch(tag);
  std::string re = "^";
  for (std::size_t at = 0; at < folded.size();) {
    const unicode::Decoded d = unicode::DecodeRune(std::string_view(folded).substr(at));
    at += d.size;
    auto others = from.find(d.rune);
    if (others == from.end()) {
      appendLiteral(re, d.rune);
      continue;
    }
    re += '[';
    if (text::FoldSearchRune(d.rune) == d.rune) appendLiteral(re, d.rune);
    for (char32_t r : others->second) appendLiteral(re, r);
    re += ']';
  }
  re += "\\z";
  return re;
}

void AddTagCondition(storage::Doc& filter, std::string_view field,
                     const std::vector<std::string>& tags) {
  std::vector<std::string> patterns;
  patterns.reserve(tags.size());
  for (const std::string& t : tags) patterns.push_back(TagPattern(t));
  filter.Sub(field, storage::Doc().Regexes("$in", patterns));
}

}  // namespace kuvo::mongostore
