// Hybrid knowledge search over 10,000 and 100,000 chunks of 768 dimensions in the in-memory
// store, beside the floor: the vector kernel search uses, alone over the same vectors laid out
// in one contiguous block. The ratio of the two is what the search costs beyond the products
// of the query with every vector. Compare them side by side in one run, alternating, e.g.
//
//   taskset -c 6 kuvo_bench_knowledge_search --benchmark_filter='Search/(hybrid|floor)' \
//     --benchmark_repetitions=9 --benchmark_enable_random_interleaving
//
// Keyword/words:N is keyword search by queries of N words over 40 documents of 1 MiB
// (about 60,000 chunks): its time should hardly grow with N.

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/embedding_fixture.hpp"
#include "bench/turkish_corpus.hpp"
#include "internal/knowledge/memory_repo.hpp"
#include "internal/knowledge/service.hpp"
#include "pkg/log/log.hpp"
#include "pkg/vecmath/vecmath.hpp"

namespace {

using namespace kuvo;
using namespace kuvo::knowledge;

constexpr int kDims = bench::kEmbeddingDims;
using bench::RandomVector;

// One user's chunks of about 600 characters of Turkish text, each with its vector.
// Unbounded, as the budget of what one account keeps would cut the larger corpora short.
std::shared_ptr<MemoryRepo> unboundedRepo() {
  return NewMemoryRepo(std::make_shared<limits::Budget>(SIZE_MAX, SIZE_MAX));
}

struct corpus {
  std::shared_ptr<MemoryRepo> repo = unboundedRepo();
  std::shared_ptr<Service> svc;
  std::vector<float> vectors;  // the same vectors side by side, for the floor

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
      c.Embedding = RandomVector(rng);
      c.EmbedModel = "m";
      vectors.insert(vectors.end(), c.Embedding.begin(), c.Embedding.end());
      batch.push_back(std::move(c));
      if (batch.size() == 1000) {
        (void)repo->AddChunks(Context(), batch);
        batch.clear();
      }
    }
    (void)repo->AddChunks(Context(), batch);
    auto quiet = std::make_shared<log::Logger>([](std::string_view) {});
    svc = NewService(repo, nullptr, Options{.Logger = quiet});
    svc->SetEmbedder(std::make_shared<bench::FixedEmbedder>(RandomVector(rng)), "m");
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

// The shared kernel that search uses, alone over the same vectors in one contiguous block,
// several rows at a time: the least the vector half of a search must do.
void KernelFloor(benchmark::State& state) {
  corpus& c = corpusOf(static_cast<int>(state.range(0)));
  const std::vector<float> q(c.vectors.begin(), c.vectors.begin() + kDims);
  std::vector<const float*> rows;
  for (std::size_t at = 0; at < c.vectors.size(); at += kDims) rows.push_back(&c.vectors[at]);
  std::vector<double> out(rows.size());
  for (auto _ : state) {
    vecmath::DotRows<4>(q, rows, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["chunks"] = static_cast<double>(state.range(0));
}
BENCHMARK(KernelFloor)->Name("Search/floor")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// 40 documents of 1 MiB of prose, ingested as a user would add them, without embeddings.
struct library {
  std::shared_ptr<Service> svc;
  bench::TurkishCorpus words{3};

  library() {
    auto quiet = std::make_shared<log::Logger>([](std::string_view) {});
    svc = NewService(unboundedRepo(), nullptr, Options{.Logger = quiet});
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
