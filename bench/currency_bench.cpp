// The rate prefetch's reading of a chat message (exchangeRateArgs: the currency it names and
// the amount), over every message of the table the tests judge it on: about 400 messages as
// people type them, asks and look-alikes alike. Reported a message.
//
//   kuvo_bench_currency [--benchmark_repetitions=10]
//
// The table's path is compiled in; another one can be given in KUVO_RATE_MESSAGES.

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/agent/prefetch.hpp"

namespace {

std::vector<std::string> messages() {
  const char* path = ::getenv("KUVO_RATE_MESSAGES");
  std::ifstream in(path != nullptr ? path : KUVO_RATE_MESSAGES);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    out.push_back(line.substr(0, line.find('\t')));
  }
  return out;
}

void BM_ExchangeRateArgs(benchmark::State& state) {
  static const std::vector<std::string> texts = messages();
  if (texts.empty()) {
    state.SkipWithError("no messages");
    return;
  }
  for (auto _ : state) {
    for (const std::string& t : texts) benchmark::DoNotOptimize(kuvo::agent::exchangeRateArgs(t));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
  state.counters["ns_per_message"] = benchmark::Counter(
      static_cast<double>(state.iterations() * texts.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExchangeRateArgs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
