#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kuvo::vecmath {

// The vectors of many records side by side in one array, each with its norm (summed with
// `Lanes` running sums, as Norm<Lanes>), so a scan over them reads memory in one sweep rather
// than hopping between separate allocations. A vector is known by its slot, which stays while
// the vector lives. Replaced and dropped vectors leave holes, packed away once they are most of
// the array. Not safe for concurrent writes; the owner's lock guards it.
template <int Lanes>
class Rows {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Stores v for the slot (a new one for kNone), in its old place when the length is the same.
  // An empty v frees the slot. Returns the slot, or kNone when v was empty.
  std::uint32_t Set(std::uint32_t slot, std::span<const float> v);
  // Frees the slot (kNone: nothing).
  void Drop(std::uint32_t slot);
  // The vector of a slot (empty for kNone) and its norm (0 for kNone).
  std::span<const float> Row(std::uint32_t slot) const;
  double Norm(std::uint32_t slot) const;
  // Floats held, holes included.
  std::size_t Held() const { return data_.size(); }

 private:
  struct place {
    std::size_t at = 0;
    std::uint32_t dims = 0;  // 0: a free slot
    double norm = 0;
  };
  void compact();

  std::vector<float> data_;
  std::vector<place> slots_;
  std::vector<std::uint32_t> free_;
  std::size_t dead_ = 0;  // floats in holes
};

}  // namespace kuvo::vecmath
