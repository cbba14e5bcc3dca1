#include "internal/knowledge/chunk.hpp"

#include <gtest/gtest.h>

#include "pkg/unicode/unicode.hpp"

namespace kuvo::knowledge {
namespace {

// A sentence of exactly n characters ending in ".", built from Turkish letters so that byte and
// character counts differ.
std::string sentence(int n, char32_t letter = U'ş') {
  std::u32string s(static_cast<std::size_t>(n - 1), letter);
  for (int i = 9; i < n - 2; i += 10) s[static_cast<std::size_t>(i)] = U' ';
  s.push_back(U'.');
  return unicode::FromRunes(s);
}

std::vector<std::size_t> lengths(const std::vector<std::string>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(unicode::RuneCount(c));
  return out;
}

TEST(Split, EffectiveOptions) {
  struct tc {
    ChunkOptions in;
    ChunkOptions want;
  };
  const std::vector<tc> cases = {
      {{0, 0}, {700, 0}},     {{-5, -1}, {700, 0}},     {{50, 0}, {100, 0}},
      {{5000, 0}, {4000, 0}}, {{700, 600}, {700, 350}}, {{100, 30}, {100, 30}},
  };
  for (const tc& c : cases) {
    ChunkOptions got = effectiveChunkOptions(c.in);
    EXPECT_EQ(got.Size, c.want.Size) << c.in.Size << "," << c.in.Overlap;
    EXPECT_EQ(got.Overlap, c.want.Overlap) << c.in.Size << "," << c.in.Overlap;
  }
}

TEST(Split, Lengths) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += (i ? " " : "") + sentence(100);
  std::string blank_at_600 = std::string(600, 'a') + " " + std::string(399, 'b');

  struct tc {
    std::string name;
    std::string text;
    ChunkOptions opts;
    std::vector<std::size_t> want;
  };
  const std::vector<tc> cases = {
      {"blank text", " \n\t ", {}, {}},
      {"short text is one chunk", "Kısa bir metin.", {}, {15}},
      // 6 x 100 + 5 blanks = 605; a seventh sentence would make 706.
      {"ten sentences of 100", ten, {700, 0}, {605, 403}},
      {"one word of 1500 letters", std::string(1500, 'x'), {}, {698, 698, 104}},
      {"blank at 600 inside the window", blank_at_600, {}, {600, 399}},
      // With the overlap 600 taken as 350, units are cut at 700 - 350 - 2 = 348 characters;
      // pieces cut inside a word join without a separator, so two of them fill one chunk.
      {"big overlap shrinks the units", std::string(1000, 'y'), {700, 600}, {696, 304}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = Split(c.text, c.opts);
    EXPECT_EQ(lengths(chunks), c.want);
    for (const auto& ch : chunks) EXPECT_LE(unicode::RuneCount(ch), 700u);
  }
}

TEST(Split, JoinsWithTheSeparatorOfEachBoundary) {
  auto chunks = Split("Bir.   İki cümle  burada.\nSatır iki.\n\n\n\nYeni paragraf.", {});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], "Bir. İki cümle  burada.\nSatır iki.\n\nYeni paragraf.");
}

TEST(Split, SentenceEnds) {
  // Sentences are joined by one blank while blanks inside a sentence stay, so the blanks after
  // each candidate end show whether a sentence ended there.
  struct tc {
    std::string in;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"Dr.   Ali geldi.", "Dr. Ali geldi."},      // no list of abbreviations
      {"Pi 3.14   kadar.", "Pi 3.14   kadar."},    // "." before a digit ends nothing
      {"Ne?!   Evet.", "Ne?! Evet."},              // the run of terminators ends together
      {"Hmm\u2026   Evet.", "Hmm\u2026 Evet."},      // the ellipsis character
      {"a.b   c", "a.b   c"},                      // a letter after "." ends nothing
      {"Son.\n   Yeni", "Son.\nYeni"},             // a line feed ends a sentence too
  };
  for (const tc& c : cases) {
    auto chunks = Split(c.in, {});
    ASSERT_EQ(chunks.size(), 1u) << c.in;
    EXPECT_EQ(chunks[0], c.want) << c.in;
  }
}

TEST(Split, OverlapStartsAtAWordAndNeverRepeatsAWholeChunk) {
  // Words of 9 letters and a blank: the last 100 characters of a chunk start mid-word, so the
  // tail begins at the next word.
  std::string words;
  for (int i = 0; i < 150; ++i) words += (i ? " " : "") + std::string(9, static_cast<char>('a' + i % 26));
  auto chunks = Split(words, {300, 100});
  ASSERT_GE(chunks.size(), 3u);
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    const std::string& prev = chunks[i - 1];
    const std::string& cur = chunks[i];
    std::size_t first_word_end = cur.find(' ');
    std::string head = cur.substr(0, first_word_end);
    // The chunk starts with a whole word taken from the previous chunk's last 100 characters.
    std::string prev_tail = prev.substr(prev.size() - 100);
    EXPECT_NE(prev_tail.find(" " + head + " "), std::string::npos) << i;
    EXPECT_LE(unicode::RuneCount(cur), 300u);
  }

  // The last 100 characters of the first chunk lie inside one long word: no overlap.
  std::string long_word = std::string(50, 'k') + " " + std::string(298, 'z');
  auto no_tail = Split(long_word + " son", {300, 100});
  ASSERT_GE(no_tail.size(), 2u);
  EXPECT_EQ(no_tail[0], std::string(50, 'k') + " " + std::string(147, 'z'));
  EXPECT_EQ(no_tail[1], std::string(151, 'z') + " son");
}

}  // namespace
}  // namespace kuvo::knowledge
