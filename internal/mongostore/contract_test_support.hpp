#pragma once

// The contract suites run each store interface against the in-memory store and the database
// store alike, so the two cannot drift apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/storage/storage.hpp"
#include "pkg/limits/limits.hpp"
#include "testing/eventually.hpp"
#include "testing/mongo_fault_proxy.hpp"
#include "testing/mongo_server.hpp"

namespace kuvo::mongostore {

enum class Backend { Memory, Mongo };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "Mongo";
}

// A connected database of its own on the shared test server.
inline std::shared_ptr<storage::DB> FreshDB() {
  using namespace std::chrono_literals;
  auto db = storage::Connect(Context::Background(), testing::MongoURI(), testing::FreshDatabase(),
                             10s, 10s);
  if (!db) throw std::runtime_error(db.error().Message());
  return *db;
}

// One database seen twice: through a proxy that can cut it off, with the store's time-out
// given, and directly.
struct FaultyDB {
  // Once the proxy stays down, a call fails after the selection time-out: the default is long
  // enough for the driver to reconnect after a one-off cut on a loaded machine, short enough to
  // wait.
  explicit FaultyDB(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const std::string name = testing::FreshDatabase();
    auto d = storage::Connect(Context::Background(), testing::MongoURI(), name,
                              std::chrono::seconds(10), std::chrono::seconds(10));
    if (!d) throw std::runtime_error(d.error().Message());
    direct = *d;
    auto p = storage::Connect(Context::Background(), proxy.URI(), name, timeout, timeout);
    if (!p) throw std::runtime_error(p.error().Message());
    proxied = *p;
  }
  testing::MongoFaultProxy proxy;
  std::shared_ptr<storage::DB> direct;
  std::shared_ptr<storage::DB> proxied;
};

// A database behind a proxy whose finds on `collection` take 1.5 s: longer than the wait for a
// caller's turn (the store's 4 s time-out less the socket wait and the quick look: 1 s), shorter
// than the socket wait (2 s).
struct SlowFinds {
  explicit SlowFinds(const std::string& collection) {
    auto d = storage::Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(),
                              std::chrono::seconds(4), std::chrono::seconds(4));
    if (!d) throw std::runtime_error(d.error().Message());
    db = *d;
    proxy.Delay("find", std::chrono::milliseconds(1500), collection);
  }
  ~SlowFinds() { proxy.Delay("find", std::chrono::milliseconds(0)); }

  // Runs one more search of caller "a" at once than its share, and while they run one of caller
  // "b": every search but one of "a"'s, and "b"'s, must reach the database and end well; that
  // one gives up with storage::ErrBusy for "a" alone.
  void SearchBeyondTheShare(const std::function<Error(const std::string& caller)>& search) {
    const int share = limits::kAccountTextSearches;
    const int before = proxy.Seen("find");
    std::vector<std::future<Error>> mine;
    for (int i = 0; i <= share; ++i) mine.push_back(std::async(std::launch::async, search, "a"));
    ASSERT_TRUE(::kuvo::testing::Eventually([&] { return proxy.Seen("find") - before >= share; }));
    Error theirs = search("b");
    EXPECT_FALSE(theirs) << theirs.Message();
    int done = 0, busy = 0;
    for (auto& f : mine) {
      Error err = f.get();
      if (!err) {
        ++done;
      } else if (errors::Is(err, storage::ErrBusy)) {
        ++busy;
      } else {
        ADD_FAILURE() << err.Message();
      }
    }
    EXPECT_EQ(done, share);
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(proxy.Seen("find") - before, share + 1) << "the refused search reached the database";
    EXPECT_TRUE(db->Answering());
  }

  testing::MongoFaultProxy proxy;
  std::shared_ptr<storage::DB> db;
};

// The ids of records, in their order.
template <class T>
std::vector<std::string> IDs(const std::vector<T>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.ID);
  return out;
}

// The ids of a listing that must have succeeded (none when it failed).
template <class T>
std::vector<std::string> IDs(const Result<std::vector<T>>& list) {
  EXPECT_TRUE(list) << list.error().Message();
  return list ? IDs(*list) : std::vector<std::string>{};
}

// The ids of records of no fixed order, sorted.
template <class T>
std::vector<std::string> SortedIDs(const std::vector<T>& records) {
  std::vector<std::string> out = IDs(records);
  std::sort(out.begin(), out.end());
  return out;
}

// A time the database keeps as it is (whole milliseconds).
inline timefmt::Time At(std::int64_t unix_ms) {
  return timefmt::Time(std::chrono::milliseconds(unix_ms));
}

// The names of records, in their order.
template <class Record>
std::vector<std::string> Names(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Name);
  return out;
}

// Runs attempt(0) to attempt(n-1) on n threads at once and counts the successes and the
// failures that are `refusal`; any other failure counts as neither.
struct RaceOutcome {
  int won = 0;
  int refused = 0;
};
inline RaceOutcome Race(int n, const std::function<Error(int)>& attempt, const Error& refusal) {
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      Error err = attempt(i);
      if (!err) ++won;
      if (errors::Is(err, refusal)) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  return {won.load(), refused.load()};
}

}  // namespace kuvo::mongostore
