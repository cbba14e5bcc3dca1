// Cost of adding one business record as the records grow, all of it under the store's lock: the
// change (the collection copied, what changed measured), and with a file the whole file encoded,
// written, flushed and renamed. Another caller's change waits for as long.
//
// BM_AddNote/<MiB already held>/<1: with the records file, 0: in memory only>. The records are
// notes of 40 KB (20,000 two-byte letters), the largest a note holds.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/tool/builtin/biz.hpp"

namespace {

using nlohmann::json;
using namespace kuvo::tool::builtin;

json note(int i) {
  std::string content;
  for (int k = 0; k < 20000; ++k) content += "ş";
  return {{"id", newBizID("not")}, {"title", "not " + std::to_string(i)}, {"content", content}};
}

void BM_AddNote(benchmark::State& state) {
  const std::int64_t held = state.range(0) << 20;
  const bool with_file = state.range(1) != 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kuvo_bench_biz_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "records.json").string();

  // The file written at once, so the set-up does not pay for every add on the way.
  bizList notes;
  for (std::int64_t bytes = 0; bytes < held;) {
    notes.push_back(note(static_cast<int>(notes.size())));
    bytes += bizRecordBytes(notes.back());
  }
  std::ofstream(path, std::ios::binary)
      << encodeBizData({{"notes", std::make_shared<const bizList>(std::move(notes))}});
  const std::int64_t unbounded = std::int64_t{1} << 40;
  auto opened = bizStore::Open(with_file ? path : "",
                               bizBounds{0, unbounded, unbounded, unbounded});
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  std::shared_ptr<bizStore> store = *opened;
  if (!with_file) {
    // In memory only: the same records, put in through one change.
    auto file = bizStore::Open(path, bizBounds{0, unbounded, unbounded, unbounded});
    bizListPtr all = (*file)->read("notes");
    (void)store->mutate({}, "notes", [&](const bizList&) -> kuvo::Result<bizList> { return *all; });
  }

  const json extra = note(-1);
  for (auto _ : state) {
    kuvo::Error err = store->mutate({}, "notes", [&](const bizList& cur) -> kuvo::Result<bizList> {
      bizList next = cur;
      next.push_back(extra);
      return next;
    });
    if (err) state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    (void)store->mutate({}, "notes", [](const bizList& cur) -> kuvo::Result<bizList> {
      return bizList(cur.begin(), cur.end() - 1);
    });
    state.ResumeTiming();
  }
  state.counters["held_MiB"] = static_cast<double>(store->bytes()) / (1 << 20);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AddNote)
    ->ArgsProduct({{1, 8, 10, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
