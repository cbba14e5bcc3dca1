#pragma once

// The scoring pieces of knowledge search, shared by the service and the in-memory store (which
// keeps each chunk's folded text so a query does not fold every chunk again).

#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/knowledge.hpp"
#include "pkg/text/patterns.hpp"

namespace kuvo::knowledge {

// Turkish and circumflexed letters to their plain forms, then lower case: "İŞĞÇ" and "isgc"
// compare equal.
std::string fold(std::string_view s);
// The text keyword scoring looks in: fold(title + " " + text).
std::string haystackOf(const Chunk& c);
// The chunk as a scan shows it, with its folded title and text and the norm of its vector.
ScannedChunk viewOf(const Chunk& c, std::string_view folded_title, std::string_view folded_text,
                    double norm);
// The folded query cut into words of two or more letters or digits, each once, stop words
// removed unless nothing else is left.
std::vector<std::string> tokenize(std::string_view text);
// The share of tokens found in the haystack; a token also counts when the haystack holds it
// shortened by 1 to 4 characters with at least 4 left.
double keywordScore(const std::vector<std::string>& tokens, std::string_view haystack);

// keywordScore for one query over many haystacks: every token is looked for in one pass over a
// haystack, so the cost of a haystack hardly grows with the number of tokens. One thread at a
// time.
class keywordMatcher {
 public:
  explicit keywordMatcher(const std::vector<std::string>& tokens);
  // The share of tokens found in the haystack, given whole or in pieces (a token is never
  // found across two pieces). With the haystack's runs of three bytes, tokens that cannot be in
  // it are not looked for.
  double Score(std::initializer_list<std::string_view> haystack,
               const text::Trigrams* runs = nullptr);
  // The most Score could give for a haystack with these runs of three bytes (1 without them).
  double Most(const text::Trigrams* runs) const;

 private:
  std::size_t tokens_;
  text::PatternSet needles_;
};

// The cosine similarity, summed in double, kept within 0..1; 0 for vectors of different or zero
// length or zero norm.
double cosine(const std::vector<float>& a, const std::vector<float>& b);
// The Euclidean norm, summed as cosine sums (four interleaved sums in double).
double norm(std::span<const float> v);

}  // namespace kuvo::knowledge
