#include "pkg/text/patterns.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kuvo::text {
namespace {

// What PatternSet must agree with: each entry looked for on its own.
std::size_t countOneByOne(const std::vector<std::string>& patterns,
                          std::initializer_list<std::string_view> texts) {
  std::size_t n = 0;
  for (const std::string& p : patterns) {
    bool found = p.empty();
    for (std::string_view t : texts) found = found || t.find(p) != std::string_view::npos;
    n += found ? 1 : 0;
  }
  return n;
}

TEST(PatternSetTest, Table) {
  struct tc {
    std::vector<std::string> patterns;
    std::string a, b;  // two texts, matched together
    std::size_t want;
  };
  const std::vector<tc> cases = {
      {{"he", "she", "his", "hers"}, "ushers", "", 3},          // overlapping ends
      {{"kargo", "kargo", "karg"}, "kargocu", "", 3},           // repeats count each
      {{"kargo", "argo", "rgo", "go"}, "kargo", "", 4},         // every suffix of one match
      {{"abcd", "bc"}, "abc", "", 1},                           // a failed longer match
      {{"aaa"}, "aa", "a", 0},                                  // nothing spans two texts
      {{"ab", "b"}, "xa", "bx", 1},
      {{"", "x"}, "", "", 1},                                   // empty occurs everywhere
      {{"istanbul", "daki", "toplant"}, "toplantıları", "istanbul", 2},
      {{"ğü", "ü"}, "çğü", "", 2},                              // bytes of Turkish letters
      {{"uzun bir kalıp"}, "kısa", "", 0},
      {{}, "metin", "", 0},
  };
  for (const tc& c : cases) {
    for (std::size_t budget : {PatternSet::kDefaultTableBudget, std::size_t{0}}) {
      PatternSet set(c.patterns, budget);
      EXPECT_EQ(set.Size(), c.patterns.size());
      EXPECT_EQ(set.CountIn({c.a, c.b}), c.want) << c.a << " budget " << budget;
      EXPECT_EQ(set.CountIn({c.a, c.b}), c.want) << "again: " << c.a;  // counting is repeatable
      Trigrams seen;
      seen.Add(c.a);
      seen.Add(c.b);
      EXPECT_EQ(set.CountIn({c.a, c.b}, seen), c.want) << "by trigrams: " << c.a;
    }
  }
}

// Random patterns and texts over three letters, where overlaps, shared prefixes and repeated
// matches are common, on the full table and on trie edges alike. Long texts are walked in two
// halves at once, so occurrences across the middle are among them.
// With the runs of three bytes known, a text that lacks a pattern's runs is not even walked for
// it: a pattern that occurs early ends the walk when the others cannot occur.
TEST(PatternSetTest, TrigramsPassOverPatternsThatCannotOccur) {
  PatternSet set({"kargo", "yok-burada"});
  const std::string text = "kargo" + std::string(1000, '.');
  Trigrams seen;
  seen.Add(text);
  EXPECT_FALSE(seen.Has(Trigrams::bitOf("yok")) && seen.Has(Trigrams::bitOf("ok-")) &&
               seen.Has(Trigrams::bitOf("k-b")));
  EXPECT_EQ(set.CountIn({text}, seen), 1u);
  EXPECT_EQ(set.CountIn({text}), 1u);
  EXPECT_EQ(set.MostIn(seen), 1u);
  Trigrams none;
  EXPECT_EQ(set.CountIn({text}, none), 0u) << "a pattern with runs none of which is seen";
}

TEST(PatternSetTest, AgreesWithOneByOneSearch) {
  std::mt19937 rng(7);
  auto word = [&](std::size_t max_len) {
    std::string s(std::uniform_int_distribution<std::size_t>(0, max_len)(rng), 'a');
    for (char& ch : s) ch = static_cast<char>('a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns(1 + rng() % 12);
    for (std::string& p : patterns) p = word(6);
    const std::string a = word(round % 2 == 0 ? 40 : 400), b = word(10);
    const std::size_t want = countOneByOne(patterns, {a, b});
    PatternSet dense(patterns);
    PatternSet sparse(patterns, 0);
    ASSERT_TRUE(dense.Dense());
    ASSERT_FALSE(sparse.Dense());
    ASSERT_EQ(dense.CountIn({a, b}), want) << a << " / " << b;
    ASSERT_EQ(sparse.CountIn({a, b}), want) << a << " / " << b;
    Trigrams seen;  // the texts' runs of three letters: patterns without them are passed over
    seen.Add(a);
    seen.Add(b);
    ASSERT_EQ(dense.CountIn({a, b}, seen), want) << a << " / " << b;
    ASSERT_EQ(sparse.CountIn({a, b}, seen), want) << a << " / " << b;
    ASSERT_GE(dense.MostIn(seen), want);
    ASSERT_LE(dense.MostIn(seen), patterns.size());
  }
}

// Words of 3 to 10 letters taking one to four bytes each, so that nearly every byte value occurs
// in some word: the query whose full table would be largest for its length.
std::vector<std::string> mixedWords(unsigned seed, int runes) {
  static const char32_t kRanges[][2] = {{U'a', U'z'},      {0x00E0, 0x00F6}, {0x0430, 0x044F},
                                        {0x4E00, 0x9FFF},  {0xAC00, 0xD7A3}, {0x10428, 0x1044F},
                                        {0x20000, 0x2A6DF}};
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (int n = 0; n < runes;) {
    std::string w;
    for (int len = 3 + static_cast<int>(rng() % 8); len > 0; --len, ++n) {
      const auto& range = kRanges[rng() % 7];
      const char32_t r = range[0] + static_cast<char32_t>(rng() % (range[1] - range[0] + 1));
      if (r < 0x80) {
        w += static_cast<char>(r);
      } else if (r < 0x800) {
        w += {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
      } else if (r < 0x10000) {
        w += {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
              static_cast<char>(0x80 | (r & 0x3F))};
      } else {
        w += {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
      }
    }
    words.push_back(std::move(w));
    ++n;  // the blank after the word
  }
  return words;
}

// A message of 8,000 characters mixing letters of one to four bytes: its table stays small, and
// what it counts is what the full table and one-by-one search count.
TEST(PatternSetTest, LongMixedQueryKeepsItsTableSmallAndItsCounts) {
  const std::vector<std::string> words = mixedWords(1, 8000);
  PatternSet bounded(words);
  PatternSet full(words, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(full.Dense());
  EXPECT_LE(bounded.TableEntries() * sizeof(std::uint32_t), std::size_t{256} << 10);

  std::string some;  // every third word of the query, among words of another message
  const std::vector<std::string> others = mixedWords(2, 4000);
  for (std::size_t i = 0; i < others.size(); ++i) {
    some += others[i] + " ";
    if (i * 3 < words.size()) some += words[i * 3] + " ";
  }
  const std::string half = some.substr(0, some.size() / 2);
  std::string other_text;
  for (const std::string& w : others) other_text += w + " ";
  struct tc {
    std::string a, b;
  };
  for (const tc& c : {tc{some, ""}, tc{half, some.substr(some.size() / 2)}, tc{other_text, ""},
                      tc{"", ""}}) {
    const std::size_t want = countOneByOne(words, {c.a, c.b});
    EXPECT_EQ(bounded.CountIn({c.a, c.b}), want);
    EXPECT_EQ(full.CountIn({c.a, c.b}), want);
  }
}

}  // namespace
}  // namespace kuvo::text
