/*
 * Turns a document into chunks in two passes over code points. splitUnits cuts the text into
 * paragraphs, sentences and, where a sentence is too long, pieces; packer then joins these units
 * until the next would exceed the size, and may start a new chunk with an overlap from the last.
 * Each unit carries the separator that belongs before it, so joining restores the kind of break
 * that was cut. Units are views into the decoded text, which must outlive them.
 */
#include "internal/knowledge/chunk.hpp"

#include <algorithm>

#include "internal/knowledge/parse.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::knowledge {
namespace {

// Positions and lengths below count characters, so the text is held as code points.
using runes = std::u32string;
using runes_view = std::u32string_view;

constexpr int kDefaultSize = 700;
constexpr int kMinSize = 100;
constexpr int kMaxSize = 4000;

runes_view trim(runes_view s) {
  while (!s.empty() && unicode::IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && unicode::IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isTerminator(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

// A piece of text with the separator that stands before it when pieces are joined.
struct unit {
  runes_view text;
  std::u32string_view sep;
};

constexpr std::u32string_view kParagraphSep = U"\n\n";
constexpr std::u32string_view kLineSep = U"\n";
constexpr std::u32string_view kBlankSep = U" ";
constexpr std::u32string_view kNoSep = U"";

std::vector<unit> splitSentences(runes_view p) {
  std::vector<unit> out;
  std::size_t start = 0;
  std::u32string_view pending = kNoSep;
  auto emit = [&](std::size_t end, std::u32string_view next) {
    runes_view t = trim(p.substr(start, end - start));
    // An empty stretch adds no sentence, but its separator still replaces the pending one: after a
    // full stop, a blank and a line feed, the next sentence is joined by the line feed.
    if (!t.empty()) out.push_back({t, pending});
    pending = next;
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const char32_t c = p[i];
    if (c == U'\n') {
      emit(i, kLineSep);
      start = ++i;
      continue;
    }
    if (isTerminator(c)) {
      std::size_t j = i + 1;
      while (j < p.size() && isTerminator(p[j])) ++j;
      // A line feed after the run is left to the branch above, so the next sentence gets the line
      // separator.
      if (j < p.size() && p[j] != U'\n' && unicode::IsSpace(p[j])) {
        emit(j, kBlankSep);
        start = j;
      }
      i = j;
      continue;
    }
    ++i;
  }
  emit(p.size(), kNoSep);
  return out;
}

// The sentence cut into pieces of at most max characters, preferring a blank in the last
// quarter of each window; each piece's separator tells how the cut before it was made.
std::vector<unit> hardSplit(runes_view sentence, std::size_t max) {
  if (sentence.size() <= max) return {{sentence, kNoSep}};
  std::vector<unit> out;
  std::u32string_view sep = kNoSep;
  runes_view rest = sentence;
  const std::size_t threshold = max - max / 4;
  while (!rest.empty()) {
    if (rest.size() <= max) {
      if (runes_view t = trim(rest); !t.empty()) out.push_back({t, sep});
      break;
    }
    std::size_t cut = max;
    bool at_blank = false;
    // rest is longer than max here, so rest[max] exists, and a blank there still allows a full
    // piece. For max 698 the search covers 698 down to 525; a blank at 600 gives a piece of 600.
    for (std::size_t p = max; p > threshold; --p) {
      if (unicode::IsSpace(rest[p])) {
        cut = p;
        at_blank = true;
        break;
      }
    }
    if (runes_view t = trim(rest.substr(0, cut)); !t.empty()) out.push_back({t, sep});
    // A cut inside a word joins with nothing, so pieces that land in one chunk form the word
    // again.
    sep = at_blank ? kBlankSep : kNoSep;
    rest.remove_prefix(cut);
    while (!rest.empty() && unicode::IsSpace(rest.front())) rest.remove_prefix(1);
  }
  return out;
}

std::vector<unit> splitUnits(runes_view text, std::size_t max) {
  std::vector<unit> units;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(kParagraphSep, start);
    if (end == runes_view::npos) end = text.size();
    runes_view para = trim(text.substr(start, end - start));
    start = end + kParagraphSep.size();
    if (para.empty()) continue;
    std::vector<unit> sentences = splitSentences(para);
    for (std::size_t si = 0; si < sentences.size(); ++si) {
      std::vector<unit> pieces = hardSplit(sentences[si].text, max);
      for (std::size_t pi = 0; pi < pieces.size(); ++pi) {
        // The innermost cut decides; only the first piece of a paragraph's first sentence gets the
        // paragraph break.
        std::u32string_view sep = pi > 0 ? pieces[pi].sep
                                  : si > 0 ? sentences[si].sep
                                           : kParagraphSep;
        units.push_back({pieces[pi].text, sep});
      }
    }
  }
  if (!units.empty()) units.front().sep = kNoSep;
  return units;
}

// The end of a chunk to repeat at the start of the next: at most n characters, starting at a
// word start, never the whole chunk.
runes_view overlapTail(runes_view chunk, std::size_t n) {
  if (n == 0 || chunk.size() <= n) return {};
  runes_view tail = chunk.substr(chunk.size() - n);
  // With n = 7, "alpha beta gamma" gives "a gamma"; the "t" before it shows a cut word, so the
  // tail becomes "gamma".
  if (!unicode::IsSpace(chunk[chunk.size() - n - 1])) {
    auto blank = std::find_if(tail.begin(), tail.end(), [](char32_t c) { return unicode::IsSpace(c); });
    if (blank == tail.end()) return {};
    tail.remove_prefix(static_cast<std::size_t>(blank - tail.begin()) + 1);
  }
  return trim(tail);
}

class packer {
 public:
  packer(std::size_t size, std::size_t overlap) : size_(size), overlap_(overlap) {}

  void add(runes_view text, std::u32string_view sep) {
    std::size_t need = text.size() + (buf_.empty() ? 0 : sep.size());
    if (!buf_.empty() && buf_.size() + need > size_) {
      flush();
      // The buffer may now hold the overlap, so the separator counts again.
      need = text.size() + (buf_.empty() ? 0 : sep.size());
    }
    if (!buf_.empty()) buf_.append(sep);
    buf_.append(text);
    ++units_;
  }

  std::vector<std::string> finish() {
    // units_ counts only what was added since the last flush, so a leftover overlap is not emitted
    // as a chunk of its own.
    if (units_ > 0) emit(trim(buf_));
    return std::move(chunks_);
  }

 private:
  void flush() {
    if (units_ == 0) {
      buf_.clear();
      return;
    }
    // Copied because overlapTail returns a view into its argument, and buf_ is then overwritten
    // from that view.
    runes chunk(trim(buf_));
    emit(chunk);
    buf_.assign(overlapTail(chunk, overlap_));
    units_ = 0;
  }

  void emit(runes_view chunk) {
    if (chunk.empty()) return;
    std::string s;
    s.reserve(chunk.size() * 2);
    for (char32_t r : chunk) unicode::AppendRune(s, r);
    chunks_.push_back(std::move(s));
  }

  std::size_t size_;
  std::size_t overlap_;
  std::vector<std::string> chunks_;
  runes buf_;  // its length in characters is its size
  int units_ = 0;
};

}  // namespace

ChunkOptions effectiveChunkOptions(ChunkOptions opts) {
  int size = opts.Size <= 0 ? kDefaultSize : opts.Size;
  size = std::clamp(size, kMinSize, kMaxSize);
  // Limited by the clamped size, not the given one: {60, 80} becomes {100, 50}.
  int overlap = std::clamp(opts.Overlap, 0, size / 2);
  return {size, overlap};
}

std::vector<std::string> Split(std::string_view text, ChunkOptions opts) {
  const std::string normalized = NormalizeText(text);
  if (normalized.empty()) return {};
  const ChunkOptions eff = effectiveChunkOptions(opts);
  const runes all = unicode::ToRunes(normalized);
  packer p(static_cast<std::size_t>(eff.Size), static_cast<std::size_t>(eff.Overlap));
  // After a flush, the overlap, a separator of at most 2 and a unit still fit: with 700 and 350 a
  // unit has up to 348, and 350 + 2 + 348 = 700. The option limits keep this value at 48 or more,
  // so the cast cannot wrap.
  for (const unit& u : splitUnits(all, static_cast<std::size_t>(eff.Size - eff.Overlap - 2))) {
    p.add(u.text, u.sep);
  }
  return p.finish();
}

}  // namespace kuvo::knowledge
