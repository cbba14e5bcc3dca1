#pragma once

// UTF-8 and Unicode helpers. Strings are UTF-8 in std::string; a "rune" is one Unicode code
// point (char32_t). Invalid bytes decode as U+FFFD of width 1, so no function here fails.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo::unicode {

inline constexpr char32_t kRuneError = 0xFFFD;  // the replacement character
inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

struct Decoded {
  char32_t rune = kRuneError;
  std::size_t size = 0;  // bytes consumed: 0 only for empty input, 1 for an invalid byte
};

// The first rune of s. Empty input gives {kRuneError, 0}; an invalid or truncated sequence,
// an overlong form or an encoded surrogate gives {kRuneError, 1}.
Decoded DecodeRune(std::string_view s);
// The last rune of s, with the same conventions.
Decoded DecodeLastRune(std::string_view s);

// Number of runes; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);
// Bytes needed to encode r (1-4); invalid runes (surrogates, > kMaxRune) count as 3 (U+FFFD).
std::size_t RuneLen(char32_t r);
// Appends the UTF-8 form of r; surrogates and values above kMaxRune append U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);

// All runes of s (invalid bytes become kRuneError) and back.
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view runes);

bool ValidUTF8(std::string_view s);
// Each maximal run of invalid bytes is replaced by `replacement` once (collapsing runs).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = kReplacement);
// Each invalid byte is replaced by U+FFFD on its own; this is what the JSON encoder and a
// rune-by-rune copy produce. Returns s unchanged when it is valid.
std::string ReplaceInvalidUTF8(std::string_view s);

// Character classes by Unicode general category, from tables generated out of the Unicode
// database (gen_tables.py); unassigned code points belong to no class.
bool IsSpace(char32_t r);    // Unicode White_Space
bool IsLetter(char32_t r);   // categories L*
bool IsUpper(char32_t r);
bool IsLower(char32_t r);
bool IsDigit(char32_t r);    // decimal digits (Nd)
bool IsNumber(char32_t r);   // N* (digits, superscripts, fractions, Roman numerals, ...)
bool IsPunct(char32_t r);    // P*
bool IsSymbol(char32_t r);   // S*
bool IsMark(char32_t r);     // M* (combining marks)
bool IsControl(char32_t r);  // C0, DEL and C1 controls
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// Simple one-to-one case mapping: ToLower('İ') == 'i', ToLower('I') == 'i', ToLower('ı') == 'ı',
// ToUpper('ı') == 'I', ToUpper('i') == 'I'. Runes without a mapping are returned unchanged.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// Rune-by-rune mappings of a whole string. Invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Case-insensitive equality under simple case folding ('K' == 'k' == U+212A, 'ſ' == 's',
// 'ς' == 'σ'); 'İ' and 'ı' fold only to themselves.
bool EqualFold(std::string_view a, std::string_view b);

// s without leading and trailing IsSpace runes.
std::string TrimSpace(std::string_view s);
// The non-empty runs of s between IsSpace runes.
std::vector<std::string> Fields(std::string_view s);
// The first n runes of s (all of s when it has fewer); never cuts a multi-byte sequence.
std::string TruncateRunes(std::string_view s, std::size_t n);

// s as a double-quoted literal with backslash escapes (printf's %q): printable runes are kept,
// \a \b \f \n \r \t \v \\ \" are escaped, other runes below U+0080 as \xNN, below U+10000 as
// \uNNNN, others as \UNNNNNNNN, and invalid bytes as \xNN.
std::string Quote(std::string_view s);
// As Quote, for a text read with its lone \u surrogate escapes kept as their three bytes (ED
// A0..BF 80..BF, as json::Keys::kAsSent keeps a key): each such triplet is written as the escape
// it stands for ("a\ud800b"), so the text is shown as it was written; other invalid bytes as
// \xNN.
std::string QuoteAsSent(std::string_view s);
// r as a single-quoted literal ('x', '\n', '\''), the same escapes as Quote.
std::string QuoteRune(char32_t r);

}  // namespace kuvo::unicode
