#include "pkg/vecmath/rows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "pkg/vecmath/vecmath.hpp"

namespace kuvo::vecmath {
namespace {

// A run of sets, replacements of other lengths and drops: every live slot keeps its own vector
// and norm through new blocks and the packing of holes, and freed slots are used again. Blocks
// of 16 floats, so vectors fill them, end them early and outgrow them.
TEST(RowsTest, SlotsKeepTheirVectorsThroughReplacementsAndPacking) {
  constexpr std::size_t kBlock = 16;
  Rows<4> rows(kBlock);
  std::map<std::uint32_t, std::vector<float>> want;
  std::mt19937 rng(2);
  for (int step = 0; step < 2000; ++step) {
    const int op = static_cast<int>(rng() % 3);
    if (op == 0 || want.empty()) {
      std::vector<float> v(1 + rng() % 20);
      for (float& x : v) x = static_cast<float>(rng() % 100) / 7;
      const std::uint32_t slot = rows.Set(Rows<4>::kNone, v);
      ASSERT_FALSE(want.contains(slot));
      want[slot] = v;
    } else {
      auto it = std::next(want.begin(), static_cast<long>(rng() % want.size()));
      if (op == 1) {
        std::vector<float> v(rng() % 2 == 0 ? it->second.size() : 1 + rng() % 20);
        for (float& x : v) x = static_cast<float>(rng() % 100) / 3;
        ASSERT_EQ(rows.Set(it->first, v), it->first);
        it->second = v;
      } else {
        rows.Drop(it->first);
        want.erase(it);
      }
    }
    std::size_t live = 0;
    for (const auto& [slot, v] : want) {
      const auto got = rows.Row(slot);
      ASSERT_EQ(std::vector<float>(got.begin(), got.end()), v) << "step " << step;
      ASSERT_EQ(rows.Norm(slot), Norm<4>(v));
      live += v.size();
    }
    // Holes are packed away: what is held stays within a few times what lives (the ends of
    // blocks too short for the next vector are lost).
    ASSERT_LE(rows.Held(), 3 * live + 2 * kBlock) << "step " << step;
  }
  EXPECT_EQ(rows.Set(Rows<4>::kNone, {}), Rows<4>::kNone);
  EXPECT_TRUE(rows.Row(Rows<4>::kNone).empty());
  EXPECT_EQ(rows.Norm(Rows<4>::kNone), 0);
}

}  // namespace
}  // namespace kuvo::vecmath
