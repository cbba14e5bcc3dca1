/*
 * Stores vectors end to end in blocks of floats and finds each through its slot, whose place holds
 * the pointer, length and norm. Set appends a vector or overwrites one of equal length, Drop
 * leaves a hole, and both then pack the rows once holes outweigh live data. Packing moves rows but
 * keeps slot numbers, so a span from Row must not be held across Set or Drop.
 */
#include "pkg/vecmath/rows.hpp"

#include <algorithm>

#include "pkg/vecmath/vecmath.hpp"

namespace kuvo::vecmath {

template <int Lanes>
void Rows<Lanes>::append(place& p, std::size_t n) {
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < n) {
    // Blocks grow with what is held (room for four vectors at first) up to the full size, so a
    // small set holds little.
    const std::size_t size = std::max(n, std::min(block_floats_, std::max(4 * n, held_)));
    blocks_.push_back({std::make_unique_for_overwrite<float[]>(size), size, 0});
    held_ += size;
  }
  block& b = blocks_.back();
  p.at = b.data.get() + b.used;
  p.block = static_cast<std::uint32_t>(blocks_.size() - 1);
  b.used += n;
}

template <int Lanes>
std::uint32_t Rows<Lanes>::Set(std::uint32_t slot, std::span<const float> v) {
  if (v.empty()) {
    Drop(slot);
    return kNone;
  }
  if (slot == kNone) {
    if (free_.empty()) {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      slot = free_.back();
      free_.pop_back();
    }
  }
  place& p = slots_[slot];
  p.norm = vecmath::Norm<Lanes>(v);
  // Replacing 3 floats by 5 adds 3 to dead_ and 2 to live_. A new or reused slot has dims 0, so it
  // also lands here but leaves no hole.
  if (p.dims != v.size()) {
    dead_ += p.dims;
    live_ = live_ - p.dims + v.size();
    p.dims = static_cast<std::uint32_t>(v.size());
    append(p, v.size());
  }
  std::copy(v.begin(), v.end(), p.at);
  compact();
  return slot;
}

template <int Lanes>
void Rows<Lanes>::Drop(std::uint32_t slot) {
  // A repeated Drop stops here; otherwise free_ would list the slot twice and two vectors would
  // share it.
  if (slot == kNone || slots_[slot].dims == 0) return;
  live_ -= slots_[slot].dims;
  dead_ += slots_[slot].dims;
  slots_[slot] = place{};
  free_.push_back(slot);
  compact();
}

template <int Lanes>
std::span<const float> Rows<Lanes>::Row(std::uint32_t slot) const {
  if (slot == kNone) return {};
  const place& p = slots_[slot];
  return {p.at, p.dims};
}

template <int Lanes>
double Rows<Lanes>::Norm(std::uint32_t slot) const {
  return slot == kNone ? 0 : slots_[slot].norm;
}

template <int Lanes>
void Rows<Lanes>::compact() {
  if (held_ <= block_floats_ || dead_ <= live_) return;
  // The live vectors keep their order (block by block, then within a block), so a sweep in
  // storing order stays a sweep.
  std::vector<std::uint32_t> live;
  for (std::uint32_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].dims != 0) live.push_back(s);
  }
  std::sort(live.begin(), live.end(), [&](std::uint32_t x, std::uint32_t y) {
    const place& a = slots_[x];
    const place& b = slots_[y];
    return a.block != b.block ? a.block < b.block : a.at < b.at;
  });
  // The old blocks must outlive the loop, since each `from` points into them.
  const std::vector<block> old = std::move(blocks_);
  blocks_.clear();
  held_ = 0;
  dead_ = 0;
  for (std::uint32_t s : live) {
    place& p = slots_[s];
    const float* from = p.at;
    append(p, p.dims);
    std::copy(from, from + p.dims, p.at);
  }
}

template class Rows<1>;
template class Rows<4>;

}  // namespace kuvo::vecmath
