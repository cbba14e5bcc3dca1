#pragma once

// The text side of memory search: query words that tolerate Turkish letters and suffixes, and
// the vector side's cosine. Shared by the service and its tests.

#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/memory.hpp"

namespace kuvo::memory {

// The query's words: folded, split at every rune that is neither a letter nor a decimal digit,
// at least 2 runes long, each once in order of first appearance, stop words dropped unless
// nothing else would be left.
std::vector<std::string> tokenize(std::string_view text);

// Whether the token occurs in the folded text, or a form of it shortened by 1 to 4 trailing
// runes with at least 4 left ("toplantisi" finds "toplanti").
bool matchToken(std::string_view token, std::string_view folded);

// The share of the tokens that match the folded text; 0 without tokens.
double keywordScore(const std::vector<std::string>& tokens, std::string_view folded);

// Cosine similarity in double precision, kept within 0 to 1; 0 for empty vectors, vectors of
// different lengths and zero norms.
double cosine(const std::vector<float>& a, const std::vector<float>& b);

// What the keywords of a memory are matched against: its content and each tag after a blank,
// folded.
std::string haystackOf(const Memory& m);

}  // namespace kuvo::memory
