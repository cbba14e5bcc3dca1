// CPU of a flood of registrations of a name that is already taken, all from one client address:
// as the service answers it now (the name looked up before any hashing, the address throttled),
// beside the old order, where every attempt paid a bcrypt hash at the production cost before the
// store refused the name.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/user/throttle.hpp"
#include "internal/user/user.hpp"

namespace {

using namespace kuvo;

constexpr int kAttempts = 60;
constexpr int kCost = 10;

struct Taken {
  Taken() {
    store = user::NewMemoryStore();
    svc = *user::NewService(store, std::chrono::hours(1),
                            user::ServiceOptions{.BcryptCost = kCost});
    if (!svc->Register(ctx, "sahip", "parola123", "")) throw std::runtime_error("register");
  }
  std::shared_ptr<user::Store> store;
  std::shared_ptr<user::Service> svc;
  Context ctx = Context::Background();
};

// The old order: hash first, then the store refuses the name.
void BM_TakenNameFloodHashFirst(benchmark::State& state) {
  Taken t;
  for (auto _ : state) {
    for (int i = 0; i < kAttempts; ++i) {
      auto hash = user::HashPassword("parola123", kCost);
      auto u = user::New("sahip", "", "user");
      u->PasswordHash = *hash;
      benchmark::DoNotOptimize(t.store->Create(t.ctx, *u));
    }
  }
  state.counters["attempts"] = kAttempts;
}
BENCHMARK(BM_TakenNameFloodHashFirst)->Unit(benchmark::kMillisecond)->Iterations(1);

// The service alone: the taken name is answered before hashing.
void BM_TakenNameFloodLookupFirst(benchmark::State& state) {
  Taken t;
  for (auto _ : state) {
    for (int i = 0; i < kAttempts; ++i) {
      benchmark::DoNotOptimize(t.svc->Register(t.ctx, "sahip", "parola123", ""));
    }
  }
  state.counters["attempts"] = kAttempts;
}
BENCHMARK(BM_TakenNameFloodLookupFirst)->Unit(benchmark::kMillisecond);

// What one address reaches through the registration throttle; attempts are for fresh names, so
// each allowed one pays its hash.
void BM_NewNameFloodThrottled(benchmark::State& state) {
  Taken t;
  user::RegisterThrottle throttle;
  int allowed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kAttempts; ++i) {
      if (throttle.Begin("192.0.2.1").count() > 0) continue;
      ++allowed;
      benchmark::DoNotOptimize(t.svc->Register(t.ctx, "ad" + std::to_string(i), "parola123", ""));
    }
  }
  state.counters["attempts"] = kAttempts;
  state.counters["hashed"] = allowed;
}
BENCHMARK(BM_NewNameFloodThrottled)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
