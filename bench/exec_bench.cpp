// Cost of one sys.exec run of /bin/true through its handler: start, supervision, the end of
// everything the program started, and the wait. Side by side in one run:
// - BM_ExecTrue/entries/mib: the handler, with that many entries in the tool folder (files,
//   and a folder for every 1000 of them) and that much memory (MiB, written once) held beside
//   it, as a running server does. A run walks nothing below its folder, so the entries should
//   change nothing, and starting one copies none of the memory.
// - BM_ContainedTrue: the same containment done directly: a process in a PID and a mount
//   namespace of its own (when the kernel allows them here) mounts its own /proc, spawns
//   /bin/true and waits for it, and is waited for. The handler should cost at most twice this.
// - BM_PosixSpawnTrue: the floor, posix_spawn of /bin/true and the wait for it.
// The load side (another caller's /api/health during 32 runs at once, through the route of a
// running server) is bench/exec_flood.py.

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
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

// A tool folder holding the given number of entries: files, a folder for every 1000 of them.
std::filesystem::path filledFolder(std::int64_t entries) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("kuvo_bench_exec_" + std::to_string(::getpid()) + "_" +
                     std::to_string(entries));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::filesystem::path dir = root;
  for (std::int64_t i = 0; i < entries; ++i) {
    if (i % 1000 == 999) {
      dir = root / ("klasor" + std::to_string(i / 1000));
      std::filesystem::create_directory(dir);
      continue;
    }
    std::ofstream(dir / ("dosya" + std::to_string(i) + ".txt")) << "veri\n";
  }
  return root;
}

void BM_ExecTrue(benchmark::State& state) {
  const auto root = filledFolder(state.range(0));
  auto heap = touchedHeap(state.range(1));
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

// The process in the namespaces: its own /proc, kept from the machine's mounts, then the
// program and the wait for it. Its exit code says which step failed.
int containedChild(void*) {
  if (::mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return 10;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return 11;
  }
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) return 12;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 13;
}

void BM_ContainedTrue(benchmark::State& state) {
  auto heap = touchedHeap(state.range(0));
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    state.SkipWithError("no stack");
    return;
  }
  void* top = static_cast<char*>(stack) + kStack;
  // Without a copy of this process, as the server starts its runs.
  const int flags = CLONE_VM | CLONE_VFORK | CLONE_NEWPID | CLONE_NEWNS | SIGCHLD;
  for (auto _ : state) {
    const pid_t pid = ::clone(containedChild, top, flags, nullptr);
    if (pid < 0) {
      state.SkipWithError("namespaces refused here (needs root)");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("contained run failed");
      break;
    }
  }
  ::munmap(stack, kStack);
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

BENCHMARK(BM_ExecTrue)
    ->ArgNames({"entries", "mib"})
    ->Args({10, 0})
    ->Args({100000, 0})
    ->Args({10, 256})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ContainedTrue)->ArgName("mib")->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PosixSpawnTrue)
    ->ArgName("mib")
    ->Arg(0)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
