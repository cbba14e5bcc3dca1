#include "pkg/ctx/fair_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"

namespace kuvo {
namespace {

using Caller = FairPool::Caller;

// Tasks that hold their thread until told to go.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gates when a test leaves, however it leaves, before the pool waits for its tasks.
struct OpenOnExit {
  std::vector<Gate*> gates;
  ~OpenOnExit() {
    for (Gate* g : gates) g->Open();
  }
};

// The names of tasks in the order they started.
class Started {
 public:
  FairPool::Task Note(std::string name) {
    return [this, name = std::move(name)] {
      std::lock_guard lock(mu_);
      names_.push_back(name);
    };
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

// Every thread is held, by the callers of `held` and by one door; the queued tasks are posted
// in their order, then the door opens and its thread takes them one at a time, in the order a
// free thread chooses. Those of `order` start; the rest wait while the held threads are held.
TEST(FairPoolTest, AFreeThreadGoesToTheCallerHoldingTheFewest) {
  struct Queued {
    std::string name;
    Caller who;
  };
  struct Case {
    std::string name;
    int per_address = 0, per_account = 0;
    std::vector<Caller> held;
    std::vector<Queued> queued;
    std::vector<std::string> order;
  } cases[] = {
      {"the address holding the most waits, whoever came first",
       0, 0, {{"A", ""}, {"A", ""}},
       {{"a1", {"A", ""}}, {"a2", {"A", ""}}, {"b1", {"B", ""}}},
       {"b1", "a1", "a2"}},
      {"addresses holding as many take turns",
       0, 0, {{"D", ""}},
       {{"p1", {"P", ""}}, {"p2", {"P", ""}}, {"q1", {"Q", ""}}},
       {"p1", "q1", "p2"}},
      {"within an address the account holding the most waits",
       0, 0, {{"X", "u"}, {"X", "u"}},
       {{"u1", {"X", "u"}}, {"v1", {"X", "v"}}, {"w1", {"X", ""}}},
       {"v1", "w1", "u1"}},
      {"an address at its share waits while threads are free",
       2, 0, {{"A", ""}, {"A", ""}},
       {{"a1", {"A", ""}}, {"b1", {"B", ""}}},
       {"b1"}},
      {"an account at its share waits, from any address",
       0, 1, {{"X", "u"}},
       {{"u1", {"Y", "u"}}, {"z1", {"Z", ""}}, {"u2", {"X", "u"}}},
       {"z1"}},
      {"the accounts of one address together stop at its share",
       2, 2, {{"X", "u"}, {"X", "v"}},
       {{"w1", {"X", "w"}}, {"u1", {"Y", "u"}}, {"z1", {"Z", ""}}},
       {"u1", "z1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int threads = static_cast<int>(tc.held.size()) + 1;
    Gate door, held;
    Started started;
    {
      FairPool pool({.threads = threads, .per_address = tc.per_address,
                     .per_account = tc.per_account});
      OpenOnExit open{{&door, &held}};
      for (const auto& who : tc.held) pool.Post(who, [&] { held.Wait(); });
      pool.Post({"door", ""}, [&] { door.Wait(); });
      ASSERT_TRUE(testing::Eventually([&] { return pool.Running() == threads; }));
      for (const auto& q : tc.queued) pool.Post(q.who, started.Note(q.name));
      door.Open();
      // Settled: the door's thread has nothing left that may start.
      ASSERT_TRUE(testing::Eventually([&] {
        return pool.Running() == threads - 1 &&
               pool.Waiting() == static_cast<int>(tc.queued.size() - tc.order.size());
      })) << pool.Running() << " running, " << pool.Waiting() << " waiting";
      EXPECT_EQ(started.Names(), tc.order);
      held.Open();
      pool.Join();
    }
    EXPECT_EQ(started.Names().size(), tc.queued.size()) << "every task runs in the end";
  }
}

// A task taken back before it started never runs and makes room for the next of its account;
// one that started cannot be taken back.
TEST(FairPoolTest, WithdrawnTasksNeverRun) {
  Gate gate;
  std::atomic<int> ran{0};
  FairPool pool({.threads = 2, .per_account = 1});
  OpenOnExit open{{&gate}};
  auto first = pool.Post({"X", "u"}, [&] { gate.Wait(); });
  ASSERT_TRUE(testing::Eventually([&] { return pool.Running() == 1; }));
  auto held = pool.Post({"X", "u"}, [&] { ++ran; });      // beyond the account's share
  auto next = pool.Post({"X", "u"}, [&] { ran += 10; });  // behind it
  EXPECT_EQ(pool.Waiting(), 2);
  EXPECT_FALSE(pool.Withdraw(first));
  EXPECT_TRUE(pool.Withdraw(held));
  EXPECT_FALSE(pool.Withdraw(held));
  EXPECT_EQ(pool.Waiting(), 1);
  gate.Open();
  ASSERT_TRUE(testing::Eventually([&] { return ran.load() == 10; }));
  EXPECT_FALSE(pool.Withdraw(next));
  pool.Join();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(pool.Waiting(), 0);
}

// Join waits for every task posted before it, those held back at a share included; one posted
// after it is kept unrun and can be taken back.
TEST(FairPoolTest, JoinRunsWhatWasPosted) {
  std::atomic<int> ran{0};
  FairPool pool({.threads = 4, .per_address = 2, .per_account = 1});
  for (int i = 0; i < 50; ++i) {
    pool.Post({i % 2 == 0 ? "X" : "Y", "u" + std::to_string(i % 3)}, [&] { ++ran; });
  }
  pool.Join();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(pool.Threads(), 0);
  auto late = pool.Post({"X", ""}, [&] { ++ran; });
  EXPECT_TRUE(pool.Withdraw(late));
  EXPECT_EQ(ran.load(), 50);
}

// Many callers at once: nobody passes its share, the threads never pass their total, and
// everything runs.
TEST(FairPoolTest, SharesHoldUnderConcurrentPosts) {
  constexpr int kThreads = 6, kPerAddress = 3, kPerAccount = 2;
  std::mutex mu;
  std::map<std::string, int> now;
  std::map<std::string, int> most;
  int total = 0, most_total = 0;
  std::atomic<int> ran{0};
  FairPool pool({.threads = kThreads, .per_address = kPerAddress, .per_account = kPerAccount});
  auto enter = [&](const std::vector<std::string>& keys, int step) {
    std::lock_guard lock(mu);
    total += step;
    most_total = std::max(most_total, total);
    for (const auto& k : keys) most[k] = std::max(most[k], now[k] += step);
  };
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) {
        const std::string address = "A" + std::to_string((p + i) % 3);
        const std::string account = i % 4 == 0 ? "" : "u" + std::to_string(i % 5);
        std::vector<std::string> keys{"addr:" + address};
        if (!account.empty()) keys.push_back("acct:" + account);
        pool.Post({address, account}, [&, keys] {
          enter(keys, 1);
          std::this_thread::yield();
          enter(keys, -1);
          ++ran;
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  pool.Join();
  EXPECT_EQ(ran.load(), 800);
  EXPECT_LE(most_total, kThreads);
  for (const auto& [key, n] : most) {
    EXPECT_LE(n, key.starts_with("addr:") ? kPerAddress : kPerAccount) << key;
  }
}

}  // namespace
}  // namespace kuvo
