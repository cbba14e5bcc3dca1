/*
 * Checks both ways a Wait can end: true once the count is at zero, false when its context ends
 * with work still under way.
 */
#include "pkg/ctx/waitgroup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kuvo {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitReturnsOnceEveryPieceIsDone) {
  auto group = std::make_shared<WaitGroup>();
  EXPECT_TRUE(group->Wait(Context::Background()));  // nothing under way
  group->Add();
  group->Add();
  std::thread worker([group] {
    std::this_thread::sleep_for(20ms);
    group->Done();
    group->Done();
  });
  EXPECT_TRUE(group->Wait(Context::Background()));
  worker.join();
}

TEST(WaitGroup, WaitGivesUpWhenItsContextEnds) {
  auto group = std::make_shared<WaitGroup>();
  group->Add();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(group->Wait(ctx));
  cancel();
  // Giving up left the count at 1; this Done takes it to 0, so the same group can be waited on
  // again.
  group->Done();
  EXPECT_TRUE(group->Wait(Context::Background()));
}

}  // namespace
}  // namespace kuvo
