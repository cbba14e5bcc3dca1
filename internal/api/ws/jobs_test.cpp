// The hub's job threads: every job runs, threads are reused, and the group may be destroyed by
// one of its own jobs.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "internal/api/ws/session.hpp"

namespace kuvo::ws {
namespace {

using namespace std::chrono_literals;

TEST(JobGroupTest, DestructionWaitsForEveryJobIncludingQueuedOnes) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  {
    jobGroup jobs;
    for (int i = 0; i < 50; ++i) {
      jobs.Go([&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
        ++ran;
      });
    }
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(JobGroupTest, AJobAtATimeReusesItsThreads) {
  jobGroup jobs;
  std::set<pid_t> threads;
  for (int i = 0; i < 100; ++i) {
    std::promise<pid_t> tid;
    auto got = tid.get_future();
    jobs.Go([&] { tid.set_value(::gettid()); });
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    threads.insert(got.get());
  }
  // One thread per job would give 100; a thread can be started while another is about to go
  // idle, so allow a few.
  EXPECT_LT(threads.size(), 50u);
}

TEST(JobGroupTest, AJobMayDestroyItsOwnGroup) {
  auto jobs = std::make_shared<jobGroup>();
  std::promise<void> done;
  auto ended = done.get_future();
  std::mutex mu;
  std::condition_variable cv;
  bool dropped = false;
  struct signalOnDestroy {
    std::promise<void>* p;
    ~signalOnDestroy() { p->set_value(); }
  };
  jobs->Go([&, owner = jobs, mark = std::make_shared<signalOnDestroy>(&done)]() mutable {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return dropped; });
    owner.reset();  // the last owner: the group goes on this thread
  });
  jobs.reset();
  {
    std::lock_guard lock(mu);
    dropped = true;
    cv.notify_all();
  }
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace kuvo::ws
