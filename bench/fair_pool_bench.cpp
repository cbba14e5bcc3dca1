// What handing a request's handler to the request threads costs, with the threads shared out by
// caller (FairPool) beside the plain pool it replaced (WorkerPool), and what placing one more
// waiting request costs while many callers' requests already wait.
//
//   build/bench/bench/kuvo_bench_fair_pool

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/ctx/fair_pool.hpp"
#include "pkg/ctx/worker_pool.hpp"

namespace {

// One task's end, awaited by the poster.
class Done {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    done_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Post, run on a pool thread, and see it end: the round trip of one request with nothing else
// going on.
void BM_RoundTripWorkerPool(benchmark::State& state) {
  kuvo::WorkerPool pool(32);
  Done done;
  for (auto _ : state) {
    pool.Post([&] { done.Set(); });
    done.Wait();
  }
}
BENCHMARK(BM_RoundTripWorkerPool)->UseRealTime();

void BM_RoundTripFairPool(benchmark::State& state) {
  kuvo::FairPool pool({.threads = 32, .per_address = 16, .per_account = 8});
  Done done;
  const kuvo::FairPool::Caller who{"127.0.0.1", "hesap"};
  for (auto _ : state) {
    pool.Post(who, [&] { done.Set(); });
    done.Wait();
  }
}
BENCHMARK(BM_RoundTripFairPool)->UseRealTime();

// Every thread is held and state.range(0) callers (each its own address and account) have a
// request waiting: one more caller's request is placed in line and taken back.
void BM_PlaceWhileManyWait(benchmark::State& state) {
  kuvo::FairPool pool({.threads = 1});
  Done started;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  pool.Post({"held", ""}, [&] {
    started.Set();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  started.Wait();
  const auto waiting = state.range(0);
  std::vector<kuvo::FairPool::Ticket> tickets;
  for (std::int64_t i = 0; i < waiting; ++i) {
    tickets.push_back(pool.Post({"a" + std::to_string(i), "u" + std::to_string(i)}, [] {}));
  }
  const kuvo::FairPool::Caller who{"yeni", "yeni"};
  for (auto _ : state) {
    auto t = pool.Post(who, [] {});
    benchmark::DoNotOptimize(pool.Withdraw(t));
  }
  for (auto& t : tickets) pool.Withdraw(t);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}
BENCHMARK(BM_PlaceWhileManyWait)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
