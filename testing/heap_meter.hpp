#pragma once

// What a piece of code takes from the heap, for tests that must show a call does not copy or
// build more than it hands back. Counted through the address sanitizer's allocation hooks, so
// only a sanitizer build counts; elsewhere Available() is false and such a test skips.

#include <cstdint>

namespace kuvo::testing {

// Counts the heap memory the calling thread takes while the meter lives. Other threads'
// allocations are not counted. Meters do not nest.
class HeapMeter {
 public:
  static bool Available();

  HeapMeter();
  ~HeapMeter();
  HeapMeter(const HeapMeter&) = delete;
  HeapMeter& operator=(const HeapMeter&) = delete;

  // The most the thread held at once above what it held when the meter started, in bytes.
  std::int64_t Peak() const { return peak_; }
  // What the thread holds now above what it held when the meter started, in bytes.
  std::int64_t Held() const { return held_; }

  // Called by the hooks.
  void Took(std::int64_t n);

 private:
  std::int64_t held_ = 0;
  std::int64_t peak_ = 0;
};

}  // namespace kuvo::testing
