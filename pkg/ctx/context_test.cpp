#include "pkg/ctx/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace kuvo {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenWithCanceled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled));
  child_cancel();  // a second cancel changes nothing
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(errors::Is(ctx.Err(), ErrCanceled));
  cancel();
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));
}

// Whatever order deadlines are set in, each ends its context, and a sooner one is not held back
// by a later one set before it.
TEST(Context, DeadlinesEndInTheirOwnOrderWhateverOrderTheyWereSet) {
  const std::vector<std::vector<std::chrono::milliseconds>> cases = {
      {20ms, 40ms, 60ms}, {60ms, 40ms, 20ms}, {40ms, 20ms, 40ms}};
  for (const auto& timeouts : cases) {
    // A far deadline first, as a long request would leave in the queue.
    auto [far, far_cancel] = WithTimeout(Context::Background(), 1h);
    std::vector<std::pair<Context, CancelFunc>> ctxs;
    for (auto t : timeouts) ctxs.push_back(WithTimeout(Context::Background(), t));
    for (auto& [ctx, cancel] : ctxs) {
      EXPECT_TRUE(ctx.WaitFor(5s));
      EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));
      cancel();
    }
    EXPECT_FALSE(far.Done());
    far_cancel();
  }
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(Context, ExpiredDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, CauseIsKept) {
  Error shutdown = errors::New("shutdown");
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  cancel(shutdown);
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrCanceled));
  EXPECT_TRUE(ctx.Cause().SameAs(shutdown));
}

TEST(Context, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, stopped_ran{0};
  ctx.AfterFunc([&] { ran++; });
  auto stop = ctx.AfterFunc([&] { stopped_ran++; });
  EXPECT_TRUE(stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  int late = 0;
  ctx.AfterFunc([&] { late++; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

// A parent ended on one thread while another makes timed children of it, as a service closing
// while its work still starts timed calls: every child ends with the parent's error, and the
// ThreadSanitizer build of these tests finds no race between the two.
TEST(Context, TimedChildMadeWhileItsParentEndsOnAnotherThread) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::atomic<bool> go{false};
    std::thread ender([&, cancel = cancel] {
      while (!go.load()) std::this_thread::yield();
      cancel();
    });
    std::vector<Context> children;
    go.store(true);
    for (int i = 0; i < 20; ++i) children.push_back(WithTimeout(parent, 1h).first);
    ender.join();
    for (const auto& child : children) {
      EXPECT_TRUE(child.Done());
      EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled));
    }
  }
}

TEST(Context, WithoutCancelSurvivesParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.WaitFor(1ms));
}

// The work and its caller agree once on which came first: a change begun holds the caller, a
// caller gone holds the change back, under every context derived from the one that carries it.
TEST(Context, AChangeAndAWaiterThatStoppedAgreeOnWhichCameFirst) {
  {
    auto waiter = std::make_shared<Waiter>();
    auto [ctx, cancel] = WithWaiter(Context::Background(), waiter);
    auto [child, child_cancel] = WithTimeout(ctx, 1h);
    EXPECT_FALSE(BeginChange(child));
    EXPECT_TRUE(waiter->Changing());
    EXPECT_FALSE(waiter->StopWaiting()) << "a change begun is waited for";
    child_cancel();
    cancel();
  }
  {
    auto waiter = std::make_shared<Waiter>();
    auto [ctx, cancel] = WithWaiter(Context::Background(), waiter);
    EXPECT_TRUE(waiter->StopWaiting());
    EXPECT_TRUE(BeginChange(WithCancel(ctx).first).SameAs(ErrCanceled))
        << "nobody waits for it any more";
    EXPECT_FALSE(waiter->Changing());
    cancel();
  }
  // Without a waiter, a change may begin while the context lives.
  auto [plain, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(BeginChange(plain));
  cancel();
  EXPECT_TRUE(BeginChange(plain).SameAs(ErrCanceled));
  // Work that outlives its caller has nobody to hold.
  auto waiter = std::make_shared<Waiter>();
  auto [held, held_cancel] = WithWaiter(Context::Background(), waiter);
  EXPECT_TRUE(waiter->StopWaiting());
  EXPECT_FALSE(BeginChange(WithoutCancel(held)));
  held_cancel();
  EXPECT_TRUE(BeginChange(held));
}

// Whichever of the two threads comes first, exactly one of them wins.
TEST(Context, AChangeRacingAWaiterThatStopsHasOneWinner) {
  int changed = 0, gave_up = 0;
  for (int i = 0; i < 200; ++i) {
    auto waiter = std::make_shared<Waiter>();
    auto [ctx, cancel] = WithWaiter(Context::Background(), waiter);
    std::atomic<bool> began{false};
    std::thread work([&, ctx = ctx] { began = !BeginChange(ctx); });
    const bool stopped = waiter->StopWaiting();
    work.join();
    EXPECT_NE(began.load(), stopped);
    EXPECT_EQ(waiter->Changing(), began.load());
    (began ? changed : gave_up)++;
    cancel();
  }
  EXPECT_EQ(changed + gave_up, 200);
}

}  // namespace
}  // namespace kuvo
