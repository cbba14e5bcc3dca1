#pragma once

// Made-up Turkish-looking prose for the knowledge benchmarks: a vocabulary of a few thousand
// words built from Turkish syllables (so the folded letters, suffixes and two-byte letters of
// real text are there), drawn with a skewed frequency like real words, in sentences and
// paragraphs. Every corpus shares one vocabulary; the same seed gives the same text and queries.

#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace kuvo::bench {

class TurkishCorpus {
 public:
  explicit TurkishCorpus(unsigned seed = 1, std::size_t words = 4000) : rng_(seed) {
    std::mt19937 vocabulary_rng(1);
    static const char* kOnsets[] = {"b", "c", "ç", "d", "f", "g", "ğ", "h", "k", "l", "m",
                                    "n", "p", "r", "s", "ş", "t", "v", "y", "z", ""};
    static const char* kVowels[] = {"a", "e", "ı", "i", "o", "ö", "u", "ü"};
    static const char* kCodas[] = {"", "", "", "n", "r", "l", "k", "t", "m", "ş"};
    static const char* kSuffixes[] = {"", "", "", "ler", "lar", "ı", "i", "de", "da",
                                      "nin", "nın", "yle", "ları", "leri", "dan", "ten"};
    for (std::size_t i = 0; i < words; ++i) {
      std::string w;
      const int syllables = 1 + static_cast<int>(vocabulary_rng() % 4);
      for (int s = 0; s < syllables; ++s) {
        w += kOnsets[vocabulary_rng() % 21];
        w += kVowels[vocabulary_rng() % 8];
        w += kCodas[vocabulary_rng() % 10];
      }
      w += kSuffixes[vocabulary_rng() % 16];
      vocabulary_.push_back(std::move(w));
    }
    // Zipf-like: word k is drawn with weight 1 / (k + 1).
    std::vector<double> weights(words);
    for (std::size_t k = 0; k < words; ++k) weights[k] = 1.0 / static_cast<double>(k + 1);
    pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  const std::vector<std::string>& Vocabulary() const { return vocabulary_; }

  // A word drawn by frequency.
  const std::string& Word() { return vocabulary_[pick_(rng_)]; }

  // Paragraphs of sentences, about `bytes` long.
  std::string Text(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 256);
    while (out.size() < bytes) {
      const int sentences = 3 + static_cast<int>(rng_() % 6);
      for (int s = 0; s < sentences && out.size() < bytes; ++s) {
        const int n = 5 + static_cast<int>(rng_() % 11);
        for (int i = 0; i < n; ++i) {
          std::string w = Word();
          if (i == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
          out += w;
          out += i + 1 < n ? (rng_() % 9 == 0 ? ", " : " ") : (rng_() % 5 == 0 ? "? " : ". ");
        }
      }
      out += "\n\n";
    }
    return out;
  }

  // A query of n words drawn by frequency, with one in five made up (found nowhere).
  std::string Query(std::size_t n) {
    std::string q;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) q += ' ';
      q += rng_() % 5 == 0 ? "zyx" + std::to_string(rng_() % 100000) : Word();
    }
    return q;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> vocabulary_;
  std::discrete_distribution<std::size_t> pick_;
};

}  // namespace kuvo::bench
