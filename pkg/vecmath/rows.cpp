#include "pkg/vecmath/rows.hpp"

#include <algorithm>

#include "pkg/vecmath/vecmath.hpp"

namespace kuvo::vecmath {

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
  if (p.dims == v.size()) {
    std::copy(v.begin(), v.end(), data_.begin() + static_cast<std::ptrdiff_t>(p.at));
    return slot;
  }
  dead_ += p.dims;
  p.at = data_.size();
  p.dims = static_cast<std::uint32_t>(v.size());
  // Growing by half rather than doubling keeps less spare room behind a large array.
  if (data_.capacity() < data_.size() + v.size()) {
    data_.reserve(std::max(data_.size() + v.size(), data_.capacity() + data_.capacity() / 2));
  }
  data_.insert(data_.end(), v.begin(), v.end());
  compact();
  return slot;
}

template <int Lanes>
void Rows<Lanes>::Drop(std::uint32_t slot) {
  if (slot == kNone || slots_[slot].dims == 0) return;
  dead_ += slots_[slot].dims;
  slots_[slot] = place{};
  free_.push_back(slot);
  compact();
}

template <int Lanes>
std::span<const float> Rows<Lanes>::Row(std::uint32_t slot) const {
  if (slot == kNone) return {};
  const place& p = slots_[slot];
  return std::span<const float>(data_).subspan(p.at, p.dims);
}

template <int Lanes>
double Rows<Lanes>::Norm(std::uint32_t slot) const {
  return slot == kNone ? 0 : slots_[slot].norm;
}

template <int Lanes>
void Rows<Lanes>::compact() {
  if (dead_ * 2 <= data_.size()) return;
  // The live rows keep their order, so a sweep in storing order stays a sweep.
  std::vector<std::uint32_t> live;
  for (std::uint32_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].dims != 0) live.push_back(s);
  }
  std::sort(live.begin(), live.end(),
            [&](std::uint32_t a, std::uint32_t b) { return slots_[a].at < slots_[b].at; });
  std::vector<float> packed;
  packed.reserve(data_.size() - dead_);
  for (std::uint32_t s : live) {
    place& p = slots_[s];
    const auto from = data_.begin() + static_cast<std::ptrdiff_t>(p.at);
    p.at = packed.size();
    packed.insert(packed.end(), from, from + p.dims);
  }
  data_ = std::move(packed);
  dead_ = 0;
}

template class Rows<1>;
template class Rows<4>;

}  // namespace kuvo::vecmath
