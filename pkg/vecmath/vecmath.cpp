#include "pkg/vecmath/vecmath.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kuvo::vecmath {
namespace {

template <int Lanes>
double total(const double (&s)[Lanes]) {
  if constexpr (Lanes == 4) {
    return (s[0] + s[1]) + (s[2] + s[3]);
  } else {
    return s[0];
  }
}

// The rows at once, each with its own sums: R independent chains of additions instead of one.
// A query of many rows comes widened to double once (every product of two floats is exact in
// double, so widening first changes nothing).
template <int Lanes, int R, class Q>
void dotBlock(const Q* q, std::size_t n, const float* const* rows, double* out) {
  static_assert(Lanes == 1 || Lanes == 4);
  double s[R][Lanes] = {};
  const std::size_t whole = n - n % Lanes;
  // A short stretch of one row at a time, lanes innermost: the compiler turns the lanes into
  // vector operations over neighbouring elements, and the processor overlaps the stretches of
  // the R rows, whose sums do not wait on each other.
  constexpr std::size_t kStretch = 16 * Lanes;
  for (std::size_t from = 0; from < whole; from += kStretch) {
    const std::size_t to = std::min(whole, from + kStretch);
    for (int r = 0; r < R; ++r) {
      const float* x = rows[r];
      double* acc = s[r];
      for (std::size_t i = from; i < to; i += Lanes) {
        for (int k = 0; k < Lanes; ++k) {
          acc[k] += static_cast<double>(q[i + k]) * static_cast<double>(x[i + k]);
        }
      }
    }
  }
  for (std::size_t i = whole; i < n; ++i) {
    for (int r = 0; r < R; ++r) s[r][0] += static_cast<double>(q[i]) * static_cast<double>(rows[r][i]);
  }
  for (int r = 0; r < R; ++r) out[r] = total<Lanes>(s[r]);
}

std::vector<double> widened(std::span<const float> v) { return {v.begin(), v.end()}; }

}  // namespace

template <int Lanes>
double Dot(std::span<const float> a, std::span<const float> b) {
  const float* row = b.data();
  double out = 0;
  dotBlock<Lanes, 1>(a.data(), std::min(a.size(), b.size()), &row, &out);
  return out;
}

template <int Lanes>
double Norm(std::span<const float> a) {
  return std::sqrt(Dot<Lanes>(a, a));
}

template <int Lanes>
void DotRows(std::span<const float> q, std::span<const float* const> rows, double* out) {
  if (rows.empty()) return;
  const std::vector<double> wide = widened(q);
  // One running sum per row waits on itself at every element, so more rows go side by side.
  constexpr int kAtOnce = Lanes == 1 ? 8 : 4;
  std::size_t r = 0;
  for (; r + kAtOnce <= rows.size(); r += kAtOnce) {
    dotBlock<Lanes, kAtOnce>(wide.data(), wide.size(), rows.data() + r, out + r);
  }
  for (; r < rows.size(); ++r) dotBlock<Lanes, 1>(wide.data(), wide.size(), rows.data() + r, out + r);
}

double Cosine(double dot, double norm_a, double norm_b) {
  if (norm_a == 0 || norm_b == 0) return 0;
  return std::clamp(dot / (norm_a * norm_b), 0.0, 1.0);
}

template <int Lanes>
double CosineOf(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0;
  double ab[Lanes] = {}, aa[Lanes] = {}, bb[Lanes] = {};
  const std::size_t n = a.size(), whole = n - n % Lanes;
  for (std::size_t i = 0; i < whole; i += Lanes) {
    for (int k = 0; k < Lanes; ++k) {
      const double x = a[i + k], y = b[i + k];
      ab[k] += x * y;
      aa[k] += x * x;
      bb[k] += y * y;
    }
  }
  for (std::size_t i = whole; i < n; ++i) {
    const double x = a[i], y = b[i];
    ab[0] += x * y;
    aa[0] += x * x;
    bb[0] += y * y;
  }
  return Cosine(total<Lanes>(ab), std::sqrt(total<Lanes>(aa)), std::sqrt(total<Lanes>(bb)));
}

template double Dot<1>(std::span<const float>, std::span<const float>);
template double Dot<4>(std::span<const float>, std::span<const float>);
template double Norm<1>(std::span<const float>);
template double Norm<4>(std::span<const float>);
template void DotRows<1>(std::span<const float>, std::span<const float* const>, double*);
template void DotRows<4>(std::span<const float>, std::span<const float* const>, double*);
template double CosineOf<1>(std::span<const float>, std::span<const float>);
template double CosineOf<4>(std::span<const float>, std::span<const float>);

}  // namespace kuvo::vecmath
