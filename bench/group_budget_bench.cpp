// What a request pays in the total of requests in progress (pkg/http/detail/group_budget.hpp):
// it holds its read buffer from its first byte and lets go once it is answered. Measured with
// other connections of the same address and of other addresses holding meanwhile, on one
// thread and on two (the server's network threads share one budget).
//
//   build/bench/bench/kuvo_bench_group_budget
//
// One iteration is one request: a hold of 4 KiB and the let-go.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/http/detail/group_budget.hpp"

namespace {

using kuvo::http::detail::GroupBudget;

constexpr std::size_t kReadBuffer = 4096;

// Connections that hold a request's buffer for the whole run, spread over `addresses`.
struct Holders {
  std::vector<std::shared_ptr<int>> conns;
  std::vector<std::string> groups;
  Holders(GroupBudget& b, int n, int addresses) {
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_shared<int>(i));
      groups.push_back(i % addresses == 0 ? "127.0.0.1" : "10.0.0." + std::to_string(i % addresses));
      b.Hold(groups.back(), conns.back().get(), conns.back(), kReadBuffer);
    }
  }
};

GroupBudget& Shared() {
  static GroupBudget b(64 << 20);
  return b;
}

// Arg 0: connections holding meanwhile; arg 1: the addresses they come from. The request's own
// address is 127.0.0.1, or an IPv6 /64 group (arg 2 = 1), whose name is longer.
void BM_RequestHoldAndLetGo(benchmark::State& state) {
  GroupBudget& b = Shared();
  static std::unique_ptr<Holders> holders;
  if (state.thread_index() == 0) {
    holders = std::make_unique<Holders>(b, static_cast<int>(state.range(0)),
                                        static_cast<int>(state.range(1)));
  }
  const std::string group = state.range(2) == 1 ? "2001:db8:1:2::/64" : "127.0.0.1";
  auto me = std::make_shared<int>(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.Hold(group, me.get(), me, kReadBuffer));
    benchmark::DoNotOptimize(b.Hold(group, me.get(), {}, 0));
  }
  if (state.thread_index() == 0) {
    for (auto& c : holders->conns) b.Hold("", c.get(), {}, 0);
    holders.reset();
  }
}
BENCHMARK(BM_RequestHoldAndLetGo)
    ->Args({0, 1, 0})
    ->Args({63, 1, 0})
    ->Args({63, 1, 1})
    ->Args({1000, 50, 0})
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
