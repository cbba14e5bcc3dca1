// Cost of one sys.exec run of /bin/true through its handler: start, supervision, the end of
// everything the program started, and the wait. The argument is the memory (MiB, written once)
// the process holds beside it, as a running server does: starting a run forks the process.

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/tool/builtin/exec.hpp"

namespace {

using nlohmann::json;
using namespace kuvo;

void BM_ExecTrue(benchmark::State& state) {
  const std::size_t held = static_cast<std::size_t>(state.range(0)) << 20;
  std::unique_ptr<char[]> heap(new char[held + 1]);
  std::memset(heap.get(), 1, held + 1);
  benchmark::DoNotOptimize(heap.get());

  const auto root = std::filesystem::temp_directory_path() /
                    ("kuvo_bench_exec_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  tool::builtin::Options o;
  o.FSRoot = root.string();
  o.ExecAllowed = {"/bin/true"};
  auto handler = tool::builtin::execHandler(o);
  tool::Tool t;
  t.Name = "sys.exec";
  const json input{{"program", "/bin/true"}};
  for (auto _ : state) {
    auto out = handler(Context::Background(), t, input);
    if (!out || (*out)["exitCode"] != 0) state.SkipWithError("run failed");
  }
  std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK(BM_ExecTrue)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
