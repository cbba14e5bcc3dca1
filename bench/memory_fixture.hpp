#pragma once

// One user's long-term memories for the benchmarks that recall them: 768-dimension vectors, a
// tenth of them close to the query vector (so recall finds some and counts their use, as in a
// real turn), an embedder answering that query vector at once, and the yardstick: the shared
// vector kernel alone over the same vectors laid out in one contiguous block.

#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/embedding_fixture.hpp"
#include "internal/memory/memory.hpp"
#include "pkg/vecmath/vecmath.hpp"

namespace kuvo::bench {

inline constexpr int kMemoryDims = kEmbeddingDims;
inline constexpr const char* kMemoryEmbedModel = "bench-embed";

struct UserMemories {
  std::vector<float> query;
  std::vector<memory::Memory> all;

  explicit UserMemories(int n, const std::string& user = "u1") {
    static const char* const kTopics[] = {"proje",  "toplantı", "kahve", "Angular",
                                          "müşteri", "fatura",  "tatil", "kızı",
                                          "spor",   "kitap",    "İstanbul", "rapor"};
    std::mt19937 rng(42);
    query = RandomVector(rng);
    for (int i = 0; i < n; ++i) {
      memory::Memory m;
      m.ID = "mem_" + std::to_string(100000 + i);
      m.UserID = user;
      m.Kind = memory::KindLongTerm;
      m.Origin = memory::OriginAuto;
      m.Content = std::string("Kullanıcının ") + kTopics[i % 12] + " ile ilgili " +
                  std::to_string(i) + ". notu: " + kTopics[(i * 7) % 12] + " sever.";
      m.Hash = memory::HashOf(m.Content);
      m.Importance = 0.6;
      m.Embedding = RandomVector(rng);
      if (i % 10 == 0) {
        for (int d = 0; d < kMemoryDims; ++d) m.Embedding[d] = query[d] + 0.3f * m.Embedding[d];
      }
      m.EmbedModel = kMemoryEmbedModel;
      all.push_back(std::move(m));
    }
  }

  std::shared_ptr<memory::MemoryRepo> Repo() const {
    auto repo = std::make_shared<memory::MemoryRepo>();
    for (const memory::Memory& m : all) (void)repo->Create(Context::Background(), m);
    return repo;
  }
};

// The products of the query with every vector, by the kernel recall uses (one running sum per
// vector), over rows that lie side by side: the least any vector search over them must do.
class BareScan {
 public:
  explicit BareScan(const UserMemories& mem) : dots_(mem.all.size()) {
    data_.reserve(mem.all.size() * kMemoryDims);
    for (const memory::Memory& m : mem.all) {
      data_.insert(data_.end(), m.Embedding.begin(), m.Embedding.end());
    }
    for (std::size_t i = 0; i < mem.all.size(); ++i) rows_.push_back(&data_[i * kMemoryDims]);
  }
  const std::vector<double>& Run(std::span<const float> q) {
    vecmath::DotRows<1>(q, rows_, dots_.data());
    return dots_;
  }

 private:
  std::vector<float> data_;
  std::vector<const float*> rows_;
  std::vector<double> dots_;
};

}  // namespace kuvo::bench
