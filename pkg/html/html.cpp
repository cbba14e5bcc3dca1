#include "pkg/html/html.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "pkg/unicode/unicode.hpp"

namespace kuvo::html {

namespace {

struct Entity {
  std::string_view name;
  char32_t first;
  char32_t second;
};

constexpr Entity kEntities[] = {
#include "pkg/html/entities.inc"
};

// The longest name in the table, ";" included.
constexpr std::size_t kLongestName = 32;

// What the standard puts in place of the C1 range, as windows-1252 reads those bytes.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const Entity* lookup(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return &*it;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

char32_t numericValue(std::uint32_t n) {
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return unicode::kRuneError;
  if (n >= 0x80 && n <= 0x9F) return kWindows1252[n - 0x80];
  return static_cast<char32_t>(n);
}

// Decodes the numeric reference at s[i] == '&', s[i+1] == '#'. Returns the bytes consumed,
// 0 when there is no digit.
std::size_t numeric(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 2;
  const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  const std::size_t start = j;
  std::uint32_t n = 0;
  bool overflow = false;
  for (; j < s.size() && (hex ? isHex(s[j]) : isDigit(s[j])); ++j) {
    n = hex ? n * 16 + static_cast<std::uint32_t>(hexValue(s[j]))
            : n * 10 + static_cast<std::uint32_t>(s[j] - '0');
    if (n > 0x10FFFF) overflow = true, n = 0x110000;  // stays out of range, never wraps
  }
  if (j == start) return 0;
  if (j < s.size() && s[j] == ';') ++j;
  unicode::AppendRune(out, overflow ? unicode::kRuneError : numericValue(n));
  return j - i;
}

bool nameByte(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' &&
         c != ';';
}

// Decodes the named reference at s[i] == '&'. Returns the bytes consumed, 0 when no known
// name starts there.
std::size_t named(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  while (j < s.size() && j - (i + 1) < kLongestName && nameByte(s[j])) ++j;
  std::size_t len = j - (i + 1);
  if (len == 0) return 0;
  if (j < s.size() && s[j] == ';') {
    if (const Entity* e = lookup(s.substr(i + 1, len + 1))) {
      unicode::AppendRune(out, e->first);
      if (e->second != 0) unicode::AppendRune(out, e->second);
      return len + 2;
    }
  }
  // The legacy names may stand without ";" and before other text: the longest one wins.
  for (std::size_t n = len; n >= 2; --n) {
    if (const Entity* e = lookup(s.substr(i + 1, n))) {
      unicode::AppendRune(out, e->first);
      if (e->second != 0) unicode::AppendRune(out, e->second);
      return n + 1;
    }
  }
  return 0;
}

}  // namespace

std::string UnescapeString(std::string_view s) {
  std::size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, amp));
  out.reserve(s.size());
  std::size_t i = amp;
  while (i < s.size()) {
    if (s[i] != '&') {
      std::size_t next = s.find('&', i);
      if (next == std::string_view::npos) next = s.size();
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    std::size_t used = (i + 1 < s.size() && s[i + 1] == '#') ? numeric(s, i, out) : named(s, i, out);
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i += used;
  }
  return out;
}

}  // namespace kuvo::html
