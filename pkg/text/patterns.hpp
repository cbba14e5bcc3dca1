#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo::text {

// Which runs of three bytes occur in a text, folded into 2048 bits (a Bloom filter): a pattern
// with a run of three bytes whose bit is not set does not occur in the text. Made once for a
// stored text, it lets a search pass over the patterns it cannot find.
struct Trigrams {
  static constexpr std::size_t kBits = 2048;
  std::array<std::uint64_t, kBits / 64> bits{};

  // Adds the runs of the text (not those across texts added one after the other).
  void Add(std::string_view text);
  // The bit of the run starting at p.
  static std::uint32_t bitOf(const char* p);
  bool Has(std::uint32_t bit) const { return (bits[bit / 64] >> (bit % 64) & 1) != 0; }
};

// A fixed list of byte strings looked for together: one pass over a text tells how many of them
// occur in it, however many there are (an Aho-Corasick automaton). Matching is by bytes, as
// std::string_view::find matches, so a pattern occurs wherever find would find it.
//
// Counting changes scratch state: one PatternSet serves one thread at a time.
class PatternSet {
 public:
  // The default budget of the transition table, in entries of 4 bytes (256 KiB): above it the
  // automaton keeps only its trie edges and follows failure links while matching, which is
  // slower per byte but holds memory to the size of the patterns. Every search in flight holds
  // its own set, so the budget is what many long queries at once may cost each; a query of
  // ordinary words stays far below it.
  static constexpr std::size_t kDefaultTableBudget = std::size_t{1} << 16;

  // The list may repeat a pattern: each entry counts on its own.
  explicit PatternSet(const std::vector<std::string>& patterns,
                      std::size_t table_budget = kDefaultTableBudget);

  // The number of entries of the list that occur in at least one of the texts, each counted
  // once however often it occurs. An empty pattern occurs in every text.
  std::size_t CountIn(std::initializer_list<std::string_view> texts);
  // The same, for texts whose runs of three bytes are all in `seen`: the patterns that cannot
  // occur are passed over, and the walk ends once every one that can was found.
  std::size_t CountIn(std::initializer_list<std::string_view> texts, const Trigrams& seen);
  // The most CountIn could give for texts whose runs are in `seen`, without reading the texts.
  std::size_t MostIn(const Trigrams& seen) const;

  // The number of entries of the list.
  std::size_t Size() const { return entries_; }
  // Whether matching runs on the full transition table (false: on trie edges).
  bool Dense() const { return !table_.empty(); }
  // The entries of the transition table (0 when matching runs on trie edges).
  std::size_t TableEntries() const { return table_.size(); }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The count of the texts given how many distinct patterns may occur in them.
  std::size_t count(std::initializer_list<std::string_view> texts, std::size_t may_occur);
  // Walks one text from the root; false once every pattern was found.
  bool scanDense(std::string_view text);
  bool scanSparse(std::string_view text);
  // Counts the patterns that end at the node, stopping at the first already counted (whose own
  // shorter suffixes were counted with it). False once every pattern was found.
  bool report(std::uint32_t node);
  // The child of the node on byte b, or kNone.
  std::uint32_t child(std::uint32_t node, unsigned char b) const;

  std::size_t entries_ = 0;
  std::size_t always_ = 0;    // entries that are empty: found in every text
  std::size_t distinct_ = 0;  // distinct non-empty patterns
  // The trie in compressed rows: the children of node n are edge_byte_/edge_to_ at
  // [first_edge_[n], first_edge_[n + 1]), in byte order. Node 0 is the root.
  std::vector<std::uint32_t> first_edge_;
  std::vector<unsigned char> edge_byte_;
  std::vector<std::uint32_t> edge_to_;
  std::vector<std::uint32_t> fail_;
  // The nearest node along the failure links (the node itself first) where a pattern ends.
  std::vector<std::uint32_t> out_;
  // For a node where a pattern ends: how many entries it stands for, and the count it was last
  // found in.
  std::vector<std::uint32_t> weight_;
  std::vector<std::uint32_t> seen_;
  // The full transitions: bytes fall into classes (0: in no pattern), and a state is the offset
  // of its row, row * classes_. The rows of nodes where a pattern ends (at the node or along its
  // failure links) come last, from reports_from_ on; node_at_ gives a row's node.
  unsigned char class_of_[256] = {};
  std::uint32_t classes_ = 1;
  std::vector<std::uint32_t> table_;
  std::uint32_t reports_from_ = 0;
  std::vector<std::uint32_t> node_at_;
  std::size_t longest_ = 0;  // bytes of the longest pattern
  // Per distinct pattern, the entries it stands for and the bits of its runs of three bytes
  // (none for a shorter pattern); kept only while there are few patterns, since checking them
  // costs a pass over them all.
  static constexpr std::size_t kMaxChecked = 64;
  struct checked {
    std::size_t entries = 0;
    std::vector<std::uint32_t> bits;
    bool MayOccur(const Trigrams& seen) const;
  };
  std::vector<checked> runs_;

  std::uint32_t round_ = 0;
  std::size_t found_ = 0;  // entries found in this count
  std::size_t left_ = 0;   // distinct patterns not found yet
};

}  // namespace kuvo::text
