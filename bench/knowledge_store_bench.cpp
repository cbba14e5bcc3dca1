// What a document costs the in-memory knowledge store: 40 documents of 1 MiB of prose are
// ingested through the service (without embeddings, as a server without an embedding model
// keeps them), and the bytes the process holds afterwards are compared with the bytes of text.
//
//   kuvo_bench_knowledge_store --benchmark_counters_tabular=true
//
// Store/40x1MiB/dims:768 also gives every chunk a vector of 768 floats, as an embedding model of
// that size would: the vectors alone are about four times the text.
//
// Chunks/others:N lists the chunks of one document of 40 while other accounts keep N documents of
// 40 chunks of 1,000 bytes each (0 and 4,000: about 150 MB of their text).
//
//   kuvo_bench_knowledge_store --benchmark_filter=Chunks
//
// held_per_text_byte counts every live heap byte (operator new is counted in this binary) once
// the documents are in and the ingest's own buffers are gone; rss_per_text_byte is the growth of
// the resident set, which also holds what the allocator keeps after frees.

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/turkish_corpus.hpp"
#include "internal/knowledge/memory_repo.hpp"
#include "internal/knowledge/parse.hpp"
#include "internal/knowledge/service.hpp"
#include "pkg/log/log.hpp"

namespace {

std::atomic<std::int64_t> g_live{0};

std::int64_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace kuvo;
using namespace kuvo::knowledge;

// With vectors of `dims` floats set on every chunk afterwards, as the embedding job sets them
// (0: none).
void StoreBytes(benchmark::State& state) {
  const auto dims = static_cast<std::size_t>(state.range(0));
  bench::TurkishCorpus words(3);
  std::vector<std::string> texts;
  std::int64_t text_bytes = 0;
  for (int d = 0; d < 40; ++d) {
    texts.push_back(NormalizeText(words.Text(1 << 20)));
    text_bytes += static_cast<std::int64_t>(texts.back().size());
  }
  auto quiet = std::make_shared<log::Logger>([](std::string_view) {});
  double held = 0, rss = 0, charged = 0;
  int chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Unbounded, so the budget of what accounts keep does not cut the measure short.
    auto budget = std::make_shared<limits::Budget>(SIZE_MAX, SIZE_MAX);
    auto repo = NewMemoryRepo(budget);
    auto svc = NewService(repo, nullptr, Options{.Logger = quiet});
    malloc_trim(0);
    const std::int64_t live_before = g_live.load();
    const std::int64_t rss_before = residentBytes();
    state.ResumeTiming();
    chunks = 0;
    for (int d = 0; d < 40; ++d) {
      auto doc = svc->Ingest(Context(), {.UserID = "u",
                                         .Title = "Belge " + std::to_string(d),
                                         .Tags = {"rapor"},
                                         .Text = texts[static_cast<std::size_t>(d)]});
      if (!doc) throw std::runtime_error(doc.error().Message());
      chunks += doc->ChunkCount;
      if (dims == 0) continue;
      auto stored = repo->ChunksOfDocument(Context(), doc->ID, 0, 0);
      for (const Chunk& c : *stored) {
        std::vector<float> v(dims, 0.5f);
        v[0] = static_cast<float>(c.Index);
        (void)repo->SetChunkEmbedding(Context(), c.ID, v, "m");
      }
    }
    state.PauseTiming();
    held = static_cast<double>(g_live.load() - live_before) / static_cast<double>(text_bytes);
    charged = static_cast<double>(budget->Held()) / static_cast<double>(text_bytes);
    rss = static_cast<double>(residentBytes() - rss_before) / static_cast<double>(text_bytes);
    (void)svc->Close(Context());
    svc.reset();
    repo.reset();
    state.ResumeTiming();
  }
  state.counters["chunks"] = chunks;
  state.counters["text_MiB"] = static_cast<double>(text_bytes) / (1 << 20);
  state.counters["held_per_text_byte"] = held;
  state.counters["rss_per_text_byte"] = rss;
  state.counters["charged_per_text_byte"] = charged;
}
BENCHMARK(StoreBytes)
    ->Name("Store/40x1MiB")
    ->ArgName("dims")
    ->Arg(0)
    ->Arg(768)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// One document's chunks listed while others keep `others` documents.
void ChunksOfOneDocument(benchmark::State& state) {
  const int others = static_cast<int>(state.range(0));
  auto repo = NewMemoryRepo(std::make_shared<limits::Budget>(SIZE_MAX, SIZE_MAX));
  const std::string text(1000, 'a');
  auto add = [&](const std::string& user, const std::string& doc) {
    std::vector<Chunk> chunks;
    for (int i = 0; i < 40; ++i) {
      Chunk c;
      c.ID = doc + "_" + std::to_string(i);
      c.DocumentID = doc;
      c.UserID = user;
      c.Index = i;
      c.Text = text;
      chunks.push_back(std::move(c));
    }
    if (Error err = repo->AddChunks(Context(), chunks)) throw std::runtime_error(err.Message());
  };
  add("u", "mine");
  for (int d = 0; d < others; ++d) add("other" + std::to_string(d % 10), "doc" + std::to_string(d));
  for (auto _ : state) {
    auto got = repo->ChunksOfDocument(Context(), "mine", 0, 0);
    if (!got || got->size() != 40) throw std::runtime_error("wrong chunks");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(ChunksOfOneDocument)
    ->Name("Chunks")
    ->ArgName("others")
    ->Arg(0)
    ->Arg(4000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
