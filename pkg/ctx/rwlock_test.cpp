#include "pkg/ctx/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "testing/eventually.hpp"

namespace kuvo {
namespace {

// Readers that come while a writer waits queue behind it, so readers whose holds overlap one
// after another cannot keep the writer out.
TEST(WriterFirstMutex, AWaitingWriterGoesBeforeLaterReaders) {
  WriterFirstMutex mu;
  std::shared_lock first(mu);
  std::atomic<bool> wrote = false;
  std::thread writer([&] {
    std::unique_lock lock(mu);
    wrote = true;
  });
  // Once the writer waits, no further reader is let in beside the one holding the lock.
  EXPECT_TRUE(testing::Eventually([&] {
    if (!mu.try_lock_shared()) return true;
    mu.unlock_shared();
    return false;
  }));
  EXPECT_FALSE(wrote);
  std::atomic<bool> read = false;
  std::thread later([&] {
    std::shared_lock lock(mu);
    read = true;
    EXPECT_TRUE(wrote);
  });
  first.unlock();
  writer.join();
  later.join();
  EXPECT_TRUE(read);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

}  // namespace
}  // namespace kuvo
