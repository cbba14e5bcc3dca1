#include "pkg/text/patterns.hpp"

#include <algorithm>
#include <limits>

namespace kuvo::text {

std::uint32_t Trigrams::bitOf(const char* p) {
  const std::uint32_t run = static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
                            static_cast<unsigned char>(p[2]);
  return (run * 2654435761u) >> (32 - 11);  // 11 bits: kBits
}

void Trigrams::Add(std::string_view text) {
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    const std::uint32_t bit = bitOf(text.data() + i);
    bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

PatternSet::PatternSet(const std::vector<std::string>& patterns, std::size_t table_budget)
    : entries_(patterns.size()) {
  // Distinct patterns in byte order, each with the number of entries it stands for.
  std::vector<std::string_view> sorted;
  sorted.reserve(patterns.size());
  for (const std::string& p : patterns) {
    if (p.empty()) {
      ++always_;
    } else {
      sorted.emplace_back(p);
    }
  }
  std::sort(sorted.begin(), sorted.end());

  // The trie, built in one walk over the sorted patterns: a pattern shares the nodes of its
  // common prefix with the one before it and adds the rest, so every node's children arrive in
  // byte order.
  struct edge {
    std::uint32_t from, to;
    unsigned char byte;
  };
  std::vector<edge> edges;
  std::vector<std::uint32_t> path{0};  // the nodes of the previous pattern, by depth
  std::string_view prev;
  weight_.push_back(0);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::string_view p = sorted[i];
    if (i > 0 && p == prev) {
      ++weight_[path.back()];
      continue;
    }
    std::size_t common = 0;
    while (common < prev.size() && common < p.size() && prev[common] == p[common]) ++common;
    path.resize(common + 1);
    for (std::size_t d = common; d < p.size(); ++d) {
      const auto node = static_cast<std::uint32_t>(weight_.size());
      weight_.push_back(0);
      edges.push_back({path.back(), node, static_cast<unsigned char>(p[d])});
      path.push_back(node);
    }
    weight_[path.back()] = 1;
    longest_ = std::max(longest_, p.size());
    ++distinct_;
    prev = p;
  }
  if (distinct_ <= kMaxChecked) {
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0 && sorted[i] == sorted[i - 1]) {
        ++runs_.back().entries;
        continue;
      }
      checked& c = runs_.emplace_back();
      c.entries = 1;
      for (std::size_t at = 0; at + 3 <= sorted[i].size(); ++at) {
        c.bits.push_back(Trigrams::bitOf(sorted[i].data() + at));
      }
    }
  }
  const std::size_t nodes = weight_.size();

  first_edge_.assign(nodes + 1, 0);
  for (const edge& e : edges) ++first_edge_[e.from + 1];
  for (std::size_t n = 0; n < nodes; ++n) first_edge_[n + 1] += first_edge_[n];
  edge_byte_.resize(edges.size());
  edge_to_.resize(edges.size());
  {
    std::vector<std::uint32_t> at(first_edge_.begin(), first_edge_.end() - 1);
    for (const edge& e : edges) {
      edge_byte_[at[e.from]] = e.byte;
      edge_to_[at[e.from]++] = e.to;
    }
  }
  edges = {};

  // Failure links in breadth-first order: a node's failure is the longest proper suffix of its
  // string that is also in the trie.
  fail_.assign(nodes, 0);
  out_.assign(nodes, kNone);
  std::vector<std::uint32_t> order{0};
  order.reserve(nodes);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t u = order[k];
    for (std::uint32_t e = first_edge_[u]; e < first_edge_[u + 1]; ++e) {
      const std::uint32_t v = edge_to_[e];
      std::uint32_t f = 0;
      if (u != 0) {
        f = fail_[u];
        while (f != 0 && child(f, edge_byte_[e]) == kNone) f = fail_[f];
        const std::uint32_t next = child(f, edge_byte_[e]);
        f = next == kNone ? 0 : next;
      }
      fail_[v] = f;
      out_[v] = weight_[v] > 0 ? v : out_[f];
      order.push_back(v);
    }
  }
  seen_.assign(nodes, 0);

  // The full table when it fits the budget. A byte in no pattern always leads back to the root.
  std::vector<unsigned char> byte_of{0};
  for (unsigned char b : edge_byte_) {
    if (class_of_[b] == 0) {
      class_of_[b] = static_cast<unsigned char>(byte_of.size());
      byte_of.push_back(b);
    }
  }
  classes_ = static_cast<std::uint32_t>(byte_of.size());
  if (nodes * classes_ > table_budget ||
      nodes * classes_ >= std::numeric_limits<std::uint32_t>::max() / 2) {
    return;
  }
  // Rows of the nodes where nothing ends come first (the root's first of all), so a state that
  // must report is told by one comparison and the state itself needs no unmasking.
  std::vector<std::uint32_t> row_of(nodes);
  std::uint32_t rows = 0;
  for (int reporting = 0; reporting < 2; ++reporting) {
    if (reporting == 1) reports_from_ = rows * classes_;
    for (std::uint32_t u = 0; u < nodes; ++u) {
      if ((out_[u] != kNone) == (reporting == 1)) row_of[u] = rows++;
    }
  }
  node_at_.resize(nodes);
  for (std::uint32_t u = 0; u < nodes; ++u) node_at_[row_of[u]] = u;
  // Filled in breadth-first order, so a node's failure row is final before the node copies it:
  // the table is built in place, with no second copy of it.
  table_.assign(nodes * classes_, 0);
  for (const std::uint32_t u : order) {
    std::uint32_t* row = &table_[std::size_t{row_of[u]} * classes_];
    if (u != 0) std::copy_n(&table_[std::size_t{row_of[fail_[u]]} * classes_], classes_, row);
    for (std::uint32_t e = first_edge_[u]; e < first_edge_[u + 1]; ++e) {
      row[class_of_[edge_byte_[e]]] = row_of[edge_to_[e]] * classes_;
    }
  }
}

std::uint32_t PatternSet::child(std::uint32_t node, unsigned char b) const {
  const auto first = edge_byte_.begin() + first_edge_[node];
  const auto last = edge_byte_.begin() + first_edge_[node + 1];
  const auto it = std::lower_bound(first, last, b);
  if (it == last || *it != b) return kNone;
  return edge_to_[static_cast<std::size_t>(it - edge_byte_.begin())];
}

// Rare beside the steps of a scan, so kept out of their loops.
[[gnu::noinline]] bool PatternSet::report(std::uint32_t node) {
  for (std::uint32_t t = out_[node]; t != kNone && seen_[t] != round_; t = out_[fail_[t]]) {
    seen_[t] = round_;
    found_ += weight_[t];
    if (--left_ == 0) return false;
  }
  return true;
}

bool PatternSet::scanDense(std::string_view text) {
  const std::uint32_t* const table = table_.data();
  const unsigned char* const class_of = class_of_;
  const std::uint32_t reports_from = reports_from_;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto reported = [&](std::uint32_t state) {
    return state < reports_from || report(node_at_[state / classes_]);
  };
  // Each step waits for the one before it, so a long text is walked as four stretches side by
  // side. A stretch runs on past the start of the next by the longest pattern less one byte, so
  // an occurrence that starts in it also ends in it; the next starts afresh from the root. An
  // occurrence seen by two stretches is counted once.
  if (n >= 4 * (longest_ + 32)) {
    const std::size_t stride = (n - longest_ + 1) / 4;
    const std::size_t len = stride + longest_ - 1;  // of each stretch; the last may be longer
    const unsigned char* const p1 = p + stride;
    const unsigned char* const p2 = p1 + stride;
    const unsigned char* const p3 = p2 + stride;
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t i = 0; i < len; ++i) {
      s0 = table[s0 + class_of[p[i]]];
      s1 = table[s1 + class_of[p1[i]]];
      s2 = table[s2 + class_of[p2[i]]];
      s3 = table[s3 + class_of[p3[i]]];
      if (std::max({s0, s1, s2, s3}) >= reports_from) [[unlikely]] {
        if (!reported(s0) || !reported(s1) || !reported(s2) || !reported(s3)) return false;
      }
    }
    for (std::size_t i = 3 * stride + len; i < n; ++i) {
      s3 = table[s3 + class_of[p[i]]];
      if (!reported(s3)) return false;
    }
    return true;
  }
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < n; ++i) {
    state = table[state + class_of[p[i]]];
    if (!reported(state)) return false;
  }
  return true;
}

bool PatternSet::scanSparse(std::string_view text) {
  std::uint32_t state = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    for (;;) {
      const std::uint32_t next = child(state, b);
      if (next != kNone) {
        state = next;
        break;
      }
      if (state == 0) break;
      state = fail_[state];
    }
    if (out_[state] != kNone && !report(state)) return false;
  }
  return true;
}

std::size_t PatternSet::CountIn(std::initializer_list<std::string_view> texts) {
  return count(texts, distinct_);
}

std::size_t PatternSet::CountIn(std::initializer_list<std::string_view> texts,
                                const Trigrams& seen) {
  if (runs_.size() != distinct_) return count(texts, distinct_);
  std::size_t may_occur = 0;
  for (const checked& c : runs_) may_occur += c.MayOccur(seen) ? 1 : 0;
  return count(texts, may_occur);
}

std::size_t PatternSet::MostIn(const Trigrams& seen) const {
  if (runs_.size() != distinct_) return entries_;
  std::size_t most = always_;
  for (const checked& c : runs_) most += c.MayOccur(seen) ? c.entries : 0;
  return most;
}

bool PatternSet::checked::MayOccur(const Trigrams& seen) const {
  return std::all_of(bits.begin(), bits.end(), [&](std::uint32_t b) { return seen.Has(b); });
}

std::size_t PatternSet::count(std::initializer_list<std::string_view> texts,
                              std::size_t may_occur) {
  found_ = always_;
  left_ = may_occur;
  if (left_ == 0) return found_;
  if (++round_ == 0) {  // wrapped: forget every old mark
    std::fill(seen_.begin(), seen_.end(), 0);
    round_ = 1;
  }
  for (std::string_view t : texts) {
    if (!(Dense() ? scanDense(t) : scanSparse(t))) break;
  }
  return found_;
}

}  // namespace kuvo::text
