// Memory of keyword matching while many long chat messages are searched at once: 64 threads
// each take one message of 8,000 characters, cut it into search words as memory recall does,
// build the matcher over their stems and score 200 stored texts with it; every matcher is alive
// at the same moment. Reported: the growth of the process's peak resident memory over the run
// (peak_MiB), and the matcher's table alone (table_MiB, all threads).
//
// Messages: "plain" is Turkish-looking prose; "mixed" is words of letters one to four bytes
// long (Latin, Cyrillic, CJK, Hangul, Deseret, CJK extension B), the case where every byte
// value occurs in some word. The second argument is the matcher's table budget in entries (0:
// the default), so the former budget of 4M entries can be measured beside the default.

#include <barrier>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/turkish_corpus.hpp"
#include "internal/memory/search.hpp"
#include "pkg/text/patterns.hpp"
#include "pkg/text/text.hpp"

namespace {

using namespace kuvo;

constexpr int kThreads = 64;
constexpr int kRunes = 8000;
constexpr int kStored = 200;

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Words of 3 to 10 letters, each letter from one of the ranges, separated by blanks.
std::string mixedMessage(unsigned seed) {
  static const char32_t kRanges[][2] = {{U'a', U'z'},         {0x00E0, 0x00F6},
                                        {0x0430, 0x044F},     {0x4E00, 0x9FFF},
                                        {0xAC00, 0xD7A3},     {0x10428, 0x1044F},
                                        {0x20000, 0x2A6DF}};
  std::mt19937 rng(seed);
  std::string out;
  int runes = 0;
  while (runes < kRunes) {
    const int len = 3 + static_cast<int>(rng() % 8);
    for (int i = 0; i < len && runes < kRunes - 1; ++i, ++runes) {
      const auto& range = kRanges[rng() % 7];
      appendRune(out, range[0] + static_cast<char32_t>(rng() % (range[1] - range[0] + 1)));
    }
    out += ' ';
    ++runes;
  }
  return out;
}

// Prose of the same number of characters.
std::string plainMessage(unsigned seed) {
  bench::TurkishCorpus corpus(seed);
  std::string text = corpus.Text(kRunes * 2);
  std::string out;
  int runes = 0;
  for (std::size_t i = 0; i < text.size() && runes < kRunes; ++runes) {
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.append(text, i, n);
    i += n;
  }
  return out;
}

long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Lets the peak resident size start again from the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ConcurrentLongMessages(benchmark::State& state) {
  const bool mixed = state.range(0) == 1;
  const std::size_t budget =
      state.range(1) == 0 ? text::PatternSet::kDefaultTableBudget
                          : static_cast<std::size_t>(state.range(1));
  std::vector<std::string> messages;
  for (int i = 0; i < kThreads; ++i) {
    messages.push_back(mixed ? mixedMessage(100 + i) : plainMessage(100 + i));
  }
  bench::TurkishCorpus corpus(7);
  std::vector<std::string> stored;
  for (int i = 0; i < kStored; ++i) stored.push_back(text::FoldSearch(corpus.Text(300)));
  double peak_mib = 0;
  double table_mib = 0;
  for (auto _ : state) {
    std::vector<std::size_t> entries(kThreads);
    std::barrier all(kThreads + 1);
    resetPeak();
    const long before = statusKiB("VmRSS:");
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          text::PatternSet words(text::SearchStems(memory::tokenize(messages[t])), budget);
          std::size_t found = 0;
          for (const std::string& s : stored) found += words.CountIn({s});
          benchmark::DoNotOptimize(found);
          entries[t] = words.TableEntries();
          all.arrive_and_wait();  // every matcher is alive here
          all.arrive_and_wait();
        });
      }
      all.arrive_and_wait();
      peak_mib = static_cast<double>(statusKiB("VmHWM:") - before) / 1024;
      all.arrive_and_wait();
    }
    std::size_t sum = 0;
    for (std::size_t e : entries) sum += e;
    table_mib = static_cast<double>(sum) * 4 / (1 << 20);
  }
  state.counters["peak_MiB"] = peak_mib;
  state.counters["table_MiB"] = table_mib;
  state.SetLabel(std::string(mixed ? "mixed" : "plain") +
                 (state.range(1) == 0 ? " default budget" : " budget " +
                                                                 std::to_string(budget)));
}
BENCHMARK(BM_ConcurrentLongMessages)
    ->ArgsProduct({{0, 1}, {0, 1 << 22}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
