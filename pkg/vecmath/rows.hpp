#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kuvo::vecmath {

// The vectors of many records side by side, each with its norm (summed with `Lanes` running
// sums, as Norm<Lanes>), so a scan over them reads memory in long sweeps rather than hopping
// between separate allocations. They fill blocks one after the other (growing with the set up
// to 1 MiB), so a growing set is never copied and wastes at most the end of its last block. A vector is known by its slot,
// which stays while the vector lives. Replaced and dropped vectors leave holes, packed away
// once they are most of what is held. Not safe for concurrent writes; the owner's lock guards
// it.
template <int Lanes>
class Rows {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::size_t kBlockFloats = std::size_t{1} << 18;

  // Blocks of at most block_floats floats (a vector longer than that gets a block of its own).
  explicit Rows(std::size_t block_floats = kBlockFloats) : block_floats_(block_floats) {}

  // Stores v for the slot (a new one for kNone), in its old place when the length is the same.
  // An empty v frees the slot. Returns the slot, or kNone when v was empty.
  std::uint32_t Set(std::uint32_t slot, std::span<const float> v);
  // Frees the slot (kNone: nothing).
  void Drop(std::uint32_t slot);
  // The vector of a slot (empty for kNone) and its norm (0 for kNone).
  std::span<const float> Row(std::uint32_t slot) const;
  double Norm(std::uint32_t slot) const;
  // Floats held in blocks, holes and the unused end of the last block included.
  std::size_t Held() const { return held_; }

 private:
  struct block {
    std::unique_ptr<float[]> data;
    std::size_t size = 0, used = 0;
  };
  struct place {
    float* at = nullptr;
    std::uint32_t block = 0;
    std::uint32_t dims = 0;  // 0: a free slot
    double norm = 0;
  };
  // Room for n floats after everything stored so far, in place p.
  void append(place& p, std::size_t n);
  void compact();

  std::size_t block_floats_;
  std::vector<block> blocks_;
  std::vector<place> slots_;
  std::vector<std::uint32_t> free_;
  std::size_t held_ = 0;  // floats in blocks
  std::size_t live_ = 0;  // floats of live vectors
  std::size_t dead_ = 0;  // floats of replaced and dropped vectors
};

}  // namespace kuvo::vecmath
