// What choosing the connection that gives way costs a newcomer at the connection limit, by the
// number of connections the address holding the most has open: the table as it is
// (pkg/http/detail/conn_table.hpp) beside the choice as the previous version made it, a scan of
// every connection of that address under the table's lock (kept below as ScanTable, only for
// this comparison).
//
//   build/bench/bench/kuvo_bench_conn_table
//
// One iteration is one newcomer of that address at the limit: the choice, the chosen one
// leaving, and the newcomer taking its place, in the middle of a request like the others. The
// marking benchmarks are what a request pays on its way: busy at its first byte, idle after its
// answer.

#include <benchmark/benchmark.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/http/detail/conn_table.hpp"

namespace {

using kuvo::http::detail::ConnTable;

// The previous choice: the connections of each address in a list, the addresses ranked by how
// many they hold; the one idle longest of the address holding the most found by looking at
// every one of its connections.
class ScanTable {
 public:
  struct Slot {
    std::string group;
    std::atomic<std::int64_t> idle_since{0};
    std::weak_ptr<void> conn;
    std::list<Slot*>::iterator at;
  };

  std::unique_ptr<Slot> Open(const std::string& group, std::weak_ptr<void> conn) {
    auto s = std::make_unique<Slot>();
    s->group = group;
    s->conn = std::move(conn);
    Idle(*s);
    std::lock_guard lock(mu_);
    auto& list = peers_[group];
    ranked_.erase({list.size(), &list});
    s->at = list.insert(list.end(), s.get());
    ranked_.insert({list.size(), &list});
    return s;
  }
  void Leave(Slot& s) {
    std::lock_guard lock(mu_);
    auto& list = peers_[s.group];
    ranked_.erase({list.size(), &list});
    list.erase(s.at);
    if (list.empty()) {
      peers_.erase(s.group);
    } else {
      ranked_.insert({list.size(), &list});
    }
  }
  void Idle(Slot& s) {
    s.idle_since.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
  }
  void Busy(Slot& s) { s.idle_since.store(0, std::memory_order_relaxed); }
  std::shared_ptr<void> TakeShed() {
    std::lock_guard lock(mu_);
    for (auto it = ranked_.rbegin(); it != ranked_.rend(); ++it) {
      Slot* oldest = nullptr;
      std::int64_t since = 0;
      for (Slot* s : *it->second) {
        const std::int64_t t = s->idle_since.load(std::memory_order_relaxed);
        if (t != 0 && (oldest == nullptr || t < since)) {
          oldest = s;
          since = t;
        }
      }
      if (oldest != nullptr && oldest->idle_since.compare_exchange_strong(since, 0)) {
        return oldest->conn.lock();
      }
    }
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::list<Slot*>> peers_;
  std::set<std::pair<std::size_t, std::list<Slot*>*>> ranked_;
  std::atomic<std::int64_t> clock_{0};
};

constexpr int kOthers = 10;  // connections of other addresses, one each

void BM_NewcomerAtTheLimit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ConnTable table;
  std::unordered_map<void*, std::shared_ptr<ConnTable::Slot>> slots;
  std::vector<std::shared_ptr<int>> conns;
  auto open = [&](const std::string& group, bool busy) {
    auto conn = std::make_shared<int>(0);
    auto slot = table.Open(group, conn);
    if (busy) ConnTable::Busy(*slot);
    slots[conn.get()] = slot;
    conns.push_back(conn);
  };
  for (int i = 0; i < kOthers; ++i) open("10.0.0." + std::to_string(i), false);
  for (int i = 0; i < n; ++i) open("192.0.2.1", true);
  for (auto _ : state) {
    std::optional<ConnTable::Room> room;
    auto shed = table.TakeShed("192.0.2.1", [&](ConnTable::Room r) { room = std::move(r); });
    auto it = slots.find(shed.conn.get());
    ConnTable::Leave(*it->second);
    slots.erase(it);
    auto conn = std::make_shared<int>(0);
    auto slot = table.Open("192.0.2.1", conn, std::move(*room));
    ConnTable::Busy(*slot);
    slots[conn.get()] = std::move(slot);
    conns.push_back(std::move(conn));
    if (conns.size() > 4 * static_cast<std::size_t>(n)) {
      std::erase_if(conns, [&](const auto& c) { return !slots.contains(c.get()); });
    }
  }
  state.counters["connections"] = n + kOthers;
}
BENCHMARK(BM_NewcomerAtTheLimit)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(500000);

// The same with the previous table. It chose only among idle connections, so those of the
// address holding the most are idle here (with all of them busy it looked at every one and
// found none).
void BM_NewcomerAtTheLimitScanning(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ScanTable table;
  std::unordered_map<void*, std::unique_ptr<ScanTable::Slot>> slots;
  std::vector<std::shared_ptr<int>> conns;
  auto open = [&](const std::string& group) {
    auto conn = std::make_shared<int>(0);
    slots[conn.get()] = table.Open(group, conn);
    conns.push_back(conn);
  };
  for (int i = 0; i < kOthers; ++i) open("10.0.0." + std::to_string(i));
  for (int i = 0; i < n; ++i) open("192.0.2.1");
  for (auto _ : state) {
    auto victim = table.TakeShed();
    auto it = slots.find(victim.get());
    table.Leave(*it->second);
    slots.erase(it);
    open("192.0.2.1");
    if (conns.size() > 4 * static_cast<std::size_t>(n)) {
      std::erase_if(conns, [&](const auto& c) { return !slots.contains(c.get()); });
    }
  }
  state.counters["connections"] = n + kOthers;
}
BENCHMARK(BM_NewcomerAtTheLimitScanning)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(500000);

// A request's marks: busy at its first byte, idle after its answer.
void BM_MarkBusyThenIdle(benchmark::State& state) {
  static ConnTable table;  // one clock for every thread, as in the server
  auto conn = std::make_shared<int>(0);
  auto slot = table.Open("192.0.2.1", conn);
  for (auto _ : state) {
    ConnTable::Busy(*slot);
    ConnTable::Idle(*slot);
  }
}
BENCHMARK(BM_MarkBusyThenIdle)->Threads(1)->Threads(4);

void BM_MarkBusyThenIdleScanning(benchmark::State& state) {
  static ScanTable table;
  auto conn = std::make_shared<int>(0);
  auto slot = table.Open("192.0.2.1", conn);
  for (auto _ : state) {
    table.Busy(*slot);
    table.Idle(*slot);
  }
  table.Leave(*slot);
}
BENCHMARK(BM_MarkBusyThenIdleScanning)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
