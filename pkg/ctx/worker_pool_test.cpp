#include "pkg/ctx/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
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
