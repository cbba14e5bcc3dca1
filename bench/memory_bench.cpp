// Recall of long-term memories for one user, as each chat turn runs it: count, one query
// embedding (an in-process fake answering a fixed vector at once), loading every memory of the
// user with its vector, keyword and cosine scoring, sorting, and handing the use-count update
// to a background job. 768-dimension vectors, 500 memories (the default per-user limit) and
// 5,000.
//
// BM_BareCosine is the yardstick: only the cosines of the same vectors in a plain loop, the
// least any vector search over them must do.

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/memory/search.hpp"
#include "internal/memory/service.hpp"
#include "pkg/log/log.hpp"

namespace {

using namespace kuvo;

constexpr int kDims = 768;
const char* const kModel = "bench-embed";

std::vector<float> randomVector(std::mt19937& rng) {
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(kDims);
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

const char* const kTopics[] = {"proje", "toplantı", "kahve", "Angular", "müşteri", "fatura",
                               "tatil", "kızı", "spor", "kitap", "İstanbul", "rapor"};

// A tenth of the memories lie close to the query vector, so recall finds some and counts their
// use, as it does in a real turn.
std::shared_ptr<memory::MemoryRepo> filledRepo(int n, const std::vector<float>& query,
                                               std::mt19937& rng) {
  auto repo = std::make_shared<memory::MemoryRepo>();
  for (int i = 0; i < n; ++i) {
    memory::Memory m;
    m.ID = "mem_" + std::to_string(100000 + i);
    m.UserID = "u1";
    m.Kind = memory::KindLongTerm;
    m.Origin = memory::OriginAuto;
    m.Content = std::string("Kullanıcının ") + kTopics[i % 12] + " ile ilgili " +
                std::to_string(i) + ". notu: " + kTopics[(i * 7) % 12] + " sever.";
    m.Hash = memory::HashOf(m.Content);
    m.Importance = 0.6;
    m.Embedding = randomVector(rng);
    if (i % 10 == 0) {
      for (int d = 0; d < kDims; ++d) m.Embedding[d] = query[d] + 0.3f * m.Embedding[d];
    }
    m.EmbedModel = kModel;
    (void)repo->Create(Context::Background(), m);
  }
  return repo;
}

void BM_Recall(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(42);
  const std::vector<float> query = randomVector(rng);
  auto repo = filledRepo(n, query, rng);
  memory::Options opt;
  opt.Logger = log::NewCaptureLogger(log::Level::kError).logger;
  opt.MaxPerUser = n;
  auto svc = memory::NewService(repo, nullptr, opt);
  svc->SetEmbedder(std::make_shared<FixedEmbedder>(query), kModel);
  const Context ctx = Context::Background();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto got = svc->Recall(ctx, "u1", "Kullanıcının toplantıları ve projeleri", 5, 0.35);
    hits += got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  (void)svc->Close(ctx);
}
BENCHMARK(BM_Recall)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_BareCosine(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(42);
  std::vector<std::vector<float>> vs;
  for (int i = 0; i < n; ++i) vs.push_back(randomVector(rng));
  const std::vector<float> q = randomVector(rng);
  for (auto _ : state) {
    double best = 0;
    for (const auto& v : vs) best = std::max(best, memory::cosine(q, v));
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_BareCosine)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
