#include "pkg/vecmath/vecmath.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace kuvo::vecmath {
namespace {

// The two orders written out plainly: one running sum, and four interleaved ones with the
// leftover elements on the first.
double sequential(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}
double fourWay(const std::vector<float>& a, const std::vector<float>& b) {
  double s[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= a.size(); i += 4) {
    for (std::size_t k = 0; k < 4; ++k) s[k] += static_cast<double>(a[i + k]) * b[i + k];
  }
  for (; i < a.size(); ++i) s[0] += static_cast<double>(a[i]) * b[i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// Every length up to a few groups of four, and embedding sizes; the results must be the same
// bits as the plain loops, one row or many at a time.
TEST(VecmathTest, SameBitsAsThePlainLoops) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0, 1);
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 768, 1023}) {
    auto vec = [&] {
      std::vector<float> v(n);
      for (float& x : v) x = normal(rng);
      return v;
    };
    const std::vector<float> q = vec();
    std::vector<std::vector<float>> rows(11);
    for (auto& r : rows) r = vec();
    std::vector<const float*> ptrs;
    for (const auto& r : rows) ptrs.push_back(r.data());
    for (std::size_t count = 0; count <= rows.size(); ++count) {
      std::vector<double> one(count), four(count);
      DotRows<1>(q, std::span(ptrs).first(count), one.data());
      DotRows<4>(q, std::span(ptrs).first(count), four.data());
      for (std::size_t r = 0; r < count; ++r) {
        ASSERT_EQ(one[r], sequential(q, rows[r])) << n << " row " << r;
        ASSERT_EQ(four[r], fourWay(q, rows[r])) << n << " row " << r;
      }
    }
    EXPECT_EQ(Dot<1>(q, rows[0]), sequential(q, rows[0]));
    EXPECT_EQ(Dot<4>(q, rows[0]), fourWay(q, rows[0]));
    EXPECT_EQ(Norm<1>(q), std::sqrt(sequential(q, q)));
    EXPECT_EQ(Norm<4>(q), std::sqrt(fourWay(q, q)));
    EXPECT_EQ(CosineOf<1>(q, rows[0]), Cosine(Dot<1>(q, rows[0]), Norm<1>(q), Norm<1>(rows[0])));
    EXPECT_EQ(CosineOf<4>(q, rows[0]), Cosine(Dot<4>(q, rows[0]), Norm<4>(q), Norm<4>(rows[0])));
  }
}

TEST(VecmathTest, CosineStaysWithinZeroAndOne) {
  EXPECT_EQ(CosineOf<1>(std::vector<float>{3, 4}, std::vector<float>{4, 3}), 24.0 / 25);
  EXPECT_EQ(CosineOf<4>(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}), 0);
  EXPECT_EQ(CosineOf<4>(std::vector<float>{}, std::vector<float>{}), 0);
  struct tc {
    double dot, na, nb, want;
  };
  for (const tc& c : {tc{24, 5, 5, 24.0 / 25}, tc{-3, 1, 1, 0}, tc{2, 1, 1, 1}, tc{1, 0, 1, 0},
                      tc{1, 1, 0, 0}}) {
    EXPECT_EQ(Cosine(c.dot, c.na, c.nb), c.want) << c.dot << " " << c.na << " " << c.nb;
  }
}

}  // namespace
}  // namespace kuvo::vecmath
