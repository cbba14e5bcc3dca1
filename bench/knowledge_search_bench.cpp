// Hybrid knowledge search over 10,000 and 100,000 chunks of 768 dimensions in the in-memory
// store, beside the memory-bandwidth floor: a plain loop that reads every vector once and sums a
// dot product. The ratio of the two is what the search costs beyond reading the vectors.
//
//   kuvo_bench_knowledge_search --benchmark_counters_tabular=true
//
// Keyword/words:N is keyword search by queries of N words over 40 documents of 1 MiB
// (about 60,000 chunks): its time should hardly grow with N.

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/turkish_corpus.hpp"
#include "internal/knowledge/memory_repo.hpp"
#include "internal/knowledge/service.hpp"
#include "pkg/log/log.hpp"
#include "pkg/vecmath/vecmath.hpp"

namespace {

using namespace kuvo;
using namespace kuvo::knowledge;

constexpr int kDims = 768;

std::vector<float> randomVector(std::mt19937& rng) {
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(kDims);
  for (float& x : v) x = d(rng);
  return v;
}

class fixedEmbedder : public llm::Embedder {
 public:
  explicit fixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  Result<std::vector<float>> Embed(const Context&, std::string_view) override { return v_; }

 private:
  std::vector<float> v_;
};

// One user's chunks of about 600 characters of Turkish text, each with its vector.
struct corpus {
  std::shared_ptr<MemoryRepo> repo = NewMemoryRepo();
  std::shared_ptr<Service> svc;
  std::vector<std::vector<float>> vectors;  // the same vectors, for the floor loop

  explicit corpus(int n) {
    std::mt19937 rng(42);
    static const char* kWords[] = {"şirket", "rapor",  "müşteri", "teslimat", "sözleşme", "fatura",
                                   "ödeme",  "toplantı", "çalışan", "eğitim",  "ürün",    "fiyat",
                                   "kargo",  "destek", "yönetim", "bütçe",   "hedef",   "süreç"};
    std::uniform_int_distribution<int> pick(0, 17);
    std::vector<Chunk> batch;
    for (int i = 0; i < n; ++i) {
      Chunk c;
      c.ID = "chk_" + std::to_string(i);
      c.DocumentID = "doc_" + std::to_string(i / 25);
      c.UserID = "u";
      c.Index = i % 25;
      c.Title = "Belge " + std::to_string(i / 25);
      while (c.Text.size() < 600) c.Text += std::string(kWords[pick(rng)]) + " ";
      c.Embedding = randomVector(rng);
      c.EmbedModel = "m";
      vectors.push_back(c.Embedding);
      batch.push_back(std::move(c));
      if (batch.size() == 1000) {
        (void)repo->AddChunks(Context(), batch);
        batch.clear();
      }
    }
    (void)repo->AddChunks(Context(), batch);
    auto quiet = std::make_shared<log::Logger>([](std::string_view) {});
    svc = NewService(repo, nullptr, Options{.Logger = quiet});
    svc->SetEmbedder(std::make_shared<fixedEmbedder>(randomVector(rng)), "m");
  }
  ~corpus() { (void)svc->Close(Context()); }
};

corpus& corpusOf(int n) {
  static std::map<int, std::unique_ptr<corpus>> made;
  auto& c = made[n];
  if (!c) c = std::make_unique<corpus>(n);
  return *c;
}

void search(benchmark::State& state, const SearchMode& mode) {
  corpus& c = corpusOf(static_cast<int>(state.range(0)));
  const SearchRequest req{
      .UserID = "u", .Query = "müşteri teslimat süresi ne kadar", .Mode = mode, .Limit = 5};
  for (auto _ : state) {
    auto hits = c.svc->Search(Context(), req);
    if (!hits || hits->empty()) {
      state.SkipWithError("no hits");
      return;
    }
    benchmark::DoNotOptimize(hits->data());
  }
  state.counters["chunks"] = static_cast<double>(state.range(0));
}
void HybridSearch(benchmark::State& state) { search(state, ModeHybrid); }
BENCHMARK(HybridSearch)->Name("Search/hybrid")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The two halves of hybrid scoring on their own.
void SemanticSearch(benchmark::State& state) { search(state, ModeSemantic); }
BENCHMARK(SemanticSearch)->Name("Search/semantic")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
void KeywordSearch(benchmark::State& state) { search(state, ModeKeyword); }
BENCHMARK(KeywordSearch)->Name("Search/keyword")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void DotProductFloor(benchmark::State& state) {
  corpus& c = corpusOf(static_cast<int>(state.range(0)));
  const std::vector<float> q = c.vectors.front();
  for (auto _ : state) {
    double total = 0;
    for (const auto& v : c.vectors) {
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (std::size_t i = 0; i < v.size(); i += 4) {
        s0 += static_cast<double>(q[i]) * v[i];
        s1 += static_cast<double>(q[i + 1]) * v[i + 1];
        s2 += static_cast<double>(q[i + 2]) * v[i + 2];
        s3 += static_cast<double>(q[i + 3]) * v[i + 3];
      }
      total += (s0 + s1) + (s2 + s3);
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["chunks"] = static_cast<double>(state.range(0));
}
BENCHMARK(DotProductFloor)->Name("Search/floor")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The shared kernel that search uses, alone over the same vectors, several rows at a time: what
// the vector half of a search costs at most.
void KernelOnly(benchmark::State& state) {
  corpus& c = corpusOf(static_cast<int>(state.range(0)));
  const std::vector<float> q = c.vectors.front();
  std::vector<const float*> rows;
  for (const auto& v : c.vectors) rows.push_back(v.data());
  std::vector<double> out(rows.size());
  for (auto _ : state) {
    vecmath::DotRows<4>(q, rows, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["chunks"] = static_cast<double>(state.range(0));
}
BENCHMARK(KernelOnly)->Name("Search/kernel")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// 40 documents of 1 MiB of prose, ingested as a user would add them, without embeddings.
struct library {
  std::shared_ptr<Service> svc;
  bench::TurkishCorpus words{3};

  library() {
    auto quiet = std::make_shared<log::Logger>([](std::string_view) {});
    svc = NewService(NewMemoryRepo(), nullptr, Options{.Logger = quiet});
    for (int d = 0; d < 40; ++d) {
      auto doc = svc->Ingest(Context(), {.UserID = "u",
                                         .Title = "Belge " + std::to_string(d),
                                         .Text = words.Text(1 << 20)});
      if (!doc) throw std::runtime_error(doc.error().Message());
      chunks += doc->ChunkCount;
    }
  }
  ~library() { (void)svc->Close(Context()); }
  int chunks = 0;
};

library& libraryOnce() {
  static library lib;
  return lib;
}

void KeywordByQueryLength(benchmark::State& state) {
  library& lib = libraryOnce();
  bench::TurkishCorpus queries(11);
  const SearchRequest req{.UserID = "u",
                          .Query = queries.Query(static_cast<std::size_t>(state.range(0))),
                          .Mode = ModeKeyword,
                          .Limit = 5};
  for (auto _ : state) {
    auto hits = lib.svc->Search(Context(), req);
    if (!hits || hits->empty()) {
      state.SkipWithError("no hits");
      return;
    }
    benchmark::DoNotOptimize(hits->data());
  }
  state.counters["chunks"] = lib.chunks;
}
BENCHMARK(KeywordByQueryLength)
    ->Name("Keyword")
    ->ArgName("words")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
