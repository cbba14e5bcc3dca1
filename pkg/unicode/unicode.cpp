/*
 * Decodes and encodes UTF-8, classifies and case-maps runes from sorted tables, and builds string
 * operations and quoted literals on top. The string functions walk their input by asking
 * DecodeRune for a rune and the bytes it took, and they step on by that size. A malformed byte
 * comes back as kRuneError with size 1, so a walk always gets further, and the caller decides
 * whether to count, replace, escape or refuse it. Several functions take a short way for ASCII,
 * past the tables. Nothing here keeps state between calls.
 */
#include "pkg/unicode/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kuvo::unicode {
namespace {

// One category for each rune. kOther also covers values above kMaxRune, and IsPrint refuses it
// together with kZ and kCc.
enum Class : std::uint8_t { kLu, kLl, kLo, kM, kNd, kNo, kP, kS, kZ, kCc, kOther };

struct CategoryRun {
  std::uint32_t first;
  Class cls;
};

// Alternating upper/lower pairs: the rune at an even offset from lo is upper case.
inline constexpr std::int32_t kAlt = INT32_MIN;

// Both ends belong to the range. The table must be sorted by lo without overlaps, since FindCase
// looks at one candidate only.
struct CaseRange {
  std::uint32_t lo;
  std::uint32_t hi;
  std::int32_t upper;  // delta to the upper-case rune, or kAlt
  std::int32_t lower;  // delta to the lower-case rune, or kAlt
};

#include "pkg/unicode/unicode_tables.inc"

Class ClassOf(char32_t r) {
  if (r > kMaxRune) return kOther;
  auto it = std::upper_bound(std::begin(kCategoryRuns), std::end(kCategoryRuns), r,
                             [](char32_t v, const CategoryRun& run) { return v < run.first; });
  // upper_bound finds the first run that starts after r, so the one before holds it. The table
  // must start at rune 0, or there would be nothing before it.
  return std::prev(it)->cls;
}

const CaseRange* FindCase(char32_t r) {
  auto it = std::upper_bound(std::begin(kCaseRanges), std::end(kCaseRanges), r,
                             [](char32_t v, const CaseRange& c) { return v < c.lo; });
  if (it == std::begin(kCaseRanges)) return nullptr;
  --it;
  // Unlike the category runs, these ranges may leave gaps, so r can lie past hi, and then it has
  // no case mapping.
  return r <= it->hi ? &*it : nullptr;
}

char32_t MapCase(char32_t r, bool upper) {
  const CaseRange* c = FindCase(r);
  if (c == nullptr) return r;
  std::int32_t delta = upper ? c->upper : c->lower;
  if (delta == kAlt) {
    // Rounds the offset, not the rune, down to even, because lo may be odd: with lo 0x139, rune
    // 0x13A has offset 1 and gives upper 0x139 and lower 0x13A.
    char32_t base = c->lo + ((r - c->lo) & ~char32_t{1});
    return upper ? base : base + 1;
  }
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + delta);
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
  }
}

// One rune of a quoted literal; `quote` is the delimiter that must be escaped.
void AppendEscaped(std::string& out, char32_t r, char quote) {
  // Comes before the printable test, which both characters would pass unescaped. Only the given
  // delimiter counts, so ' stays plain inside double quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Rune key under simple case folding: runes that fold together share it. Dotted capital I and
// dotless small i are outside every orbit, so they keep their own key.
char32_t FoldKey(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r == 0x130 || r == 0x131) return r;
  // Going up and then down brings together runes with several lower-case forms: both ς and σ go to
  // Σ and on to σ. The two runes above are held back because Unicode maps them to plain i and I.
  return ToLower(ToUpper(r));
}

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms, so the range begins at C2; F5 and up would exceed
  // the last rune.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (std::size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses what the lead byte alone cannot: E0 80 80 decodes to 0, below the three-byte minimum,
  // ED A0 80 to the surrogate D800 and F4 90 80 80 to 110000.
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need};
}

Decoded DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  std::size_t end = s.size();
  // A rune has at most four bytes, so the search backwards stops there and a long run of
  // continuation bytes costs no more.
  std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Decoded d = DecodeRune(s.substr(start));
  // The rune found must end exactly at the end: in "a\x80" the search reaches "a", which leaves
  // the last byte over, so that byte is reported as malformed.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).size;
    }
  }
  return n;
}

std::size_t RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  // Surrogates and values above kMaxRune get 3 because AppendRune writes kRuneError for them.
  if (r < 0x10000 || r > kMaxRune) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before encoding, so whatever the caller passes, the bytes appended are well-formed.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s.substr(i));
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1 && d.rune == kRuneError) {
      // A run of malformed bytes gets one replacement: FF FE between a and b gives "a?b" with "?".
      // ReplaceInvalidUTF8 puts one in for each byte.
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.substr(i, d.size));
      in_invalid = false;
    }
    i += d.size;
  }
  return out;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1 && d.rune == kRuneError) {
      out.append(kReplacement);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsLetter(char32_t r) {
  // Setting bit 0x20 folds A to Z onto a to z; @ and [ land on the backtick and {, just outside.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  Class c = ClassOf(r);
  return c == kLu || c == kLl || c == kLo;
}

bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return ClassOf(r) == kLu;
}

bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return ClassOf(r) == kLl;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return ClassOf(r) == kNd;
}

bool IsNumber(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  Class c = ClassOf(r);
  return c == kNd || c == kNo;
}

bool IsPunct(char32_t r) { return ClassOf(r) == kP; }
bool IsSymbol(char32_t r) { return ClassOf(r) == kS; }
bool IsMark(char32_t r) { return ClassOf(r) == kM; }
bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  Class c = ClassOf(r);
  // The ASCII space counts as printable but other kZ runes do not, so Quote escapes them.
  return c != kZ && c != kCc && c != kOther;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return MapCase(r, false);
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return MapCase(r, true);
}

namespace {

std::string MapString(std::string_view s, char32_t (*fn)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The cast needs an fn that maps ASCII to ASCII, as both case mappings do.
      out.push_back(static_cast<char>(fn(b)));
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    AppendRune(out, fn(d.rune));
    i += d.size;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  return MapString(s, static_cast<char32_t (*)(char32_t)>(&ToLower));
}

std::string ToUpper(std::string_view s) {
  return MapString(s, static_cast<char32_t (*)(char32_t)>(&ToUpper));
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    Decoded da = DecodeRune(a.substr(i));
    Decoded db = DecodeRune(b.substr(j));
    // The positions move apart, since runes that fold together may differ in length, such as k and
    // the three-byte Kelvin sign.
    i += da.size;
    j += db.size;
    if (da.rune == db.rune) continue;
    if (FoldKey(da.rune) != FoldKey(db.rune)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Decoded d = DecodeRune(s.substr(start));
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    Decoded d = DecodeLastRune(s.substr(start, end - start));
    if (!IsSpace(d.rune)) break;
    end -= d.size;
  }
  return std::string(s.substr(start, end - start));
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no field is open, so runs of spaces give no empty fields.
  std::size_t field_start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += d.size;
  }
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string TruncateRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) {
    // Stops between runes, so no sequence is cut in half; a malformed byte counts as one.
    i += DecodeRune(s.substr(i)).size;
  }
  return std::string(s.substr(0, i));
}

namespace {

// The surrogate code point whose three-byte form (ED A0..BF 80..BF) starts s, or 0.
char32_t surrogateAt(std::string_view s) {
  if (s.size() < 3 || static_cast<unsigned char>(s[0]) != 0xED) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b1 < 0xA0 || b1 > 0xBF || !IsContinuation(b2)) return 0;
  // ED A0 80 gives 0xD000 | 0x800, which is D800; results start there, so 0 is free to mean none.
  return 0xD000 | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
}

std::string quote(std::string_view s, bool surrogate_escapes) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1 && d.rune == kRuneError) {
      if (char32_t sur = surrogate_escapes ? surrogateAt(s.substr(i)) : 0) {
        out += "\\u";
        AppendHex(out, sur, 4);
        i += 3;
        continue;
      }
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscaped(out, d.rune, '"');
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return quote(s, false); }

std::string QuoteAsSent(std::string_view s) { return quote(s, true); }

std::string QuoteRune(char32_t r) {
  // Values that are no rune are shown as kRuneError, as AppendRune would write them.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscaped(out, r, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace kuvo::unicode
