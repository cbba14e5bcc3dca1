// Recall of long-term memories for one user, as each chat turn runs it: count, one query
// embedding (an in-process fake answering a fixed vector at once), loading every memory of the
// user with its vector, keyword and cosine scoring, sorting, and handing the use-count update
// to a background job. 768-dimension vectors, 500 memories (the default per-user limit) and
// 5,000.
//
// BM_BareScan is the yardstick: the vector kernel recall uses, alone over the same vectors in
// one contiguous block, the least any vector search over them must do. Compare the two side by
// side in one run, alternating, e.g.
//
//   taskset -c 6 kuvo_bench_memory --benchmark_repetitions=9 --benchmark_enable_random_interleaving

#include <benchmark/benchmark.h>

#include "bench/memory_fixture.hpp"
#include "internal/memory/service.hpp"
#include "pkg/log/log.hpp"

namespace {

using namespace kuvo;

void BM_Recall(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bench::UserMemories mem(n);
  memory::Options opt;
  opt.Logger = log::NewCaptureLogger(log::Level::kError).logger;
  opt.MaxPerUser = n;
  auto svc = memory::NewService(mem.Repo(), nullptr, opt);
  svc->SetEmbedder(std::make_shared<bench::FixedEmbedder>(mem.query), bench::kMemoryEmbedModel);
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
// The CPU column counts every thread of the process, the use-count job included.
BENCHMARK(BM_Recall)->Arg(500)->Arg(5000)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_BareScan(benchmark::State& state) {
  const bench::UserMemories mem(static_cast<int>(state.range(0)));
  bench::BareScan scan(mem);
  for (auto _ : state) benchmark::DoNotOptimize(scan.Run(mem.query).data());
}
BENCHMARK(BM_BareScan)->Arg(500)->Arg(5000)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
