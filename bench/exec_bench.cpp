// Cost of one sys.exec run of /bin/true through its handler: start, supervision, the end of
// everything the program started, and the wait. The argument is the memory (MiB, written once)
// the process holds beside it, as a running server does. Beside it, the floor: posix_spawn of
// /bin/true and the wait for it, from the same process with the same memory. A run should cost
// a small multiple of the floor whatever the memory held, since starting one copies none of it.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/tool/builtin/exec.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using namespace kuvo;

// Memory of the given size in MiB, every page written, as a server's heap is.
std::unique_ptr<char[]> touchedHeap(std::int64_t mib) {
  const std::size_t held = static_cast<std::size_t>(mib) << 20;
  std::unique_ptr<char[]> heap(new char[held + 1]);
  std::memset(heap.get(), 1, held + 1);
  benchmark::DoNotOptimize(heap.get());
  return heap;
}

void BM_ExecTrue(benchmark::State& state) {
  auto heap = touchedHeap(state.range(0));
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

void BM_PosixSpawnTrue(benchmark::State& state) {
  auto heap = touchedHeap(state.range(0));
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace

BENCHMARK(BM_ExecTrue)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PosixSpawnTrue)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
