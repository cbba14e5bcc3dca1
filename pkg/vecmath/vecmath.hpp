#pragma once

// Dot products, norms and cosines of embedding vectors, shared by every search that compares
// vectors.
//
// The products of two floats are summed in double over `Lanes` running sums: with one lane
// element by element from the first; with four lanes element i goes to sum i % 4 over the whole
// groups of four, the elements left over go to sum 0 in order, and the sums are added as
// (s0 + s1) + (s2 + s3). Each caller keeps one order, so its scores stay the same bit for bit;
// more lanes, and several rows at a time, keep the processor busier.

#include <cstddef>
#include <span>

namespace kuvo::vecmath {

template <int Lanes>
double Dot(std::span<const float> a, std::span<const float> b);

// The Euclidean norm: the square root of Dot(a, a).
template <int Lanes>
double Norm(std::span<const float> a);

// out[r] = Dot(q, row r) for rows of q's length, several rows at a time.
template <int Lanes>
void DotRows(std::span<const float> q, std::span<const float* const> rows, double* out);

// The cosine similarity from a dot product and the two norms: 0 when a norm is 0, otherwise
// kept within 0..1.
double Cosine(double dot, double norm_a, double norm_b);

// The cosine similarity of two vectors in one pass, the same as Cosine of Dot and the two Norms:
// 0 when either is empty or their lengths differ.
template <int Lanes>
double CosineOf(std::span<const float> a, std::span<const float> b);

}  // namespace kuvo::vecmath
