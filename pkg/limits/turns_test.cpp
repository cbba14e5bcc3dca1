#include "pkg/limits/turns.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace kuvo::limits {
namespace {

using namespace std::chrono_literals;

const Error kLate = errors::New("late");

Result<Turns::Turn> takeBy(Turns& turns, const std::string& caller, Turns::Clock::duration wait,
                           const Context& ctx = Context::Background()) {
  return turns.Take(caller, ctx, Turns::Clock::now() + wait, kLate);
}

// A caller holds its share and no more; another caller is let in beside it at once, and a call
// beyond the share is let in when one of its caller's own ends.
TEST(Turns, ACallBeyondItsCallersShareWaitsForOneOfItsOwn) {
  Turns turns(2);
  auto first = takeBy(turns, "a", 0s);
  auto second = takeBy(turns, "a", 0s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(turns.Held("a"), 2);
  EXPECT_TRUE(takeBy(turns, "b", 0s));
  EXPECT_EQ(turns.Held("b"), 0);  // given back with the result

  auto third = takeBy(turns, "a", 0s);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().SameAs(kLate));

  auto waiting = std::async(std::launch::async, [&] { return takeBy(turns, "a", 60s); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  *first = Turns::Turn();  // given back
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(turns.Held("a"), 2);
}

// The wait ends with the caller's context, and with what `refused` answers.
TEST(Turns, TheWaitEndsWithTheContextOrARefusal) {
  Turns turns(1);
  auto held = takeBy(turns, "a", 0s);
  ASSERT_TRUE(held);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiting =
      std::async(std::launch::async, [&, &c = ctx] { return takeBy(turns, "a", 60s, c); });
  cancel();
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled));

  const Error closed = errors::New("closed");
  auto refused = turns.Take("b", Context::Background(), Turns::Clock::now() + 60s, kLate,
                            [&] { return closed; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(closed));
  EXPECT_EQ(turns.Held("a"), 1);
  EXPECT_EQ(turns.Held("b"), 0);
}

}  // namespace
}  // namespace kuvo::limits
