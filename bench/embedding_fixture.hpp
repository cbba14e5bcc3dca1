#pragma once

// Random 768-dimension vectors and an embedder answering one fixed vector at once, for the
// benchmarks that search by vector.

#include <random>
#include <string_view>
#include <vector>

#include "internal/llm/llm.hpp"

namespace kuvo::bench {

inline constexpr int kEmbeddingDims = 768;

inline std::vector<float> RandomVector(std::mt19937& rng) {
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(kEmbeddingDims);
  for (float& x : v) x = d(rng);
  return v;
}

class FixedEmbedder final : public llm::Embedder {
 public:
  explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  Result<std::vector<float>> Embed(const Context&, std::string_view) override { return v_; }

 private:
  std::vector<float> v_;
};

}  // namespace kuvo::bench
