#include "pkg/ctx/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "testing/eventually.hpp"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, StartsThreadsOnlyAsWorkNeedsThem) {
  WorkerPool pool(8);
  EXPECT_EQ(pool.Threads(), 0);
  // One task after another, each posted once the pool is waiting again: the first thread
  // serves them all.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    pool.Post([&] { done.set_value(); });
    done.get_future().get();
    ASSERT_TRUE(testing::Eventually([&] { return pool.Idle() == pool.Threads(); }));
    EXPECT_EQ(pool.Threads(), 1) << "after task " << i;
  }
}

// Blocking tasks run side by side up to the ceiling and no further; the rest wait their turn
// and all of them run.
TEST(WorkerPoolTest, BlockingTasksRunInParallelUpToTheCeiling) {
  constexpr int kMax = 4;
  constexpr int kTasks = 10;
  WorkerPool pool(kMax);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, finished = 0;
  bool release = false;
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return running == kMax; }));
  EXPECT_EQ(pool.Threads(), kMax);
  release = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return finished == kTasks; }));
  EXPECT_EQ(most, kMax);
}

TEST(WorkerPoolTest, IdleThreadsEndAndWorkStartsThemAgain) {
  WorkerPool pool(4, 20ms);
  for (int round = 0; round < 2; ++round) {
    std::promise<void> done;
    pool.Post([&] { done.set_value(); });
    done.get_future().get();
    EXPECT_TRUE(testing::Eventually([&] { return pool.Threads() == 0; })) << pool.Threads();
  }
}

// Starts n threads of the pool at once: each task waits until all n have started.
void StartThreads(WorkerPool& pool, int n) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::promise<void> all_started;
  };
  // Shared: the tasks leave the gate after this returns.
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < n; ++i) {
    pool.Post([gate, n] {
      std::unique_lock lock(gate->mu);
      if (++gate->started == n) gate->all_started.set_value();
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->started == n; });
    });
  }
  gate->all_started.get_future().get();
}

// A burst's threads that end for want of work are joined, and what they freed is given back
// once the last of them has ended: a walk for the wave, not one a thread.
TEST(WorkerPoolTest, ThreadsThatEndForWantOfWorkAreJoinedAndTheirMemoryGivenBack) {
  constexpr int kThreads = 16;
  std::atomic<int> give_backs{0};
  std::atomic<int> unjoined_at_last{-1};
  std::atomic<int> threads_at_last{-1};
  WorkerPool* at = nullptr;
  WorkerPool pool(kThreads, 20ms, [&] {
    threads_at_last = at->Threads();
    unjoined_at_last = at->Unjoined();
    ++give_backs;
  });
  at = &pool;
  StartThreads(pool, kThreads);
  ASSERT_TRUE(testing::Eventually([&] {
    return pool.Threads() == 0 && threads_at_last == 0 && unjoined_at_last == 0;
  })) << pool.Threads() << " running; at the last give-back " << threads_at_last << " running, "
      << unjoined_at_last << " ended and not joined";
  // Only the thread that gave back is left to be joined: the others' stacks are let go.
  ASSERT_TRUE(testing::Eventually([&] { return pool.Unjoined() <= 1; })) << pool.Unjoined();
  EXPECT_LT(give_backs.load(), kThreads);
}

TEST(WorkerPoolTest, JoinRunsWhatWasPosted) {
  std::atomic<int> ran{0};
  WorkerPool pool(1);
  for (int i = 0; i < 50; ++i) pool.Post([&] { ++ran; });
  pool.Join();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(pool.Threads(), 0);
}

}  // namespace
}  // namespace kuvo
