#include "pkg/limits/holders.hpp"

#include <gtest/gtest.h>

namespace kuvo::limits {
namespace {

// Two entries an account, four in all: an account at its bound gives way with its own oldest;
// at the total the account holding the most does, with its oldest; entries taken off make room
// and move the account down the order.
TEST(Holders, TheAccountsOwnOldestThenTheOldestOfTheAccountHoldingTheMost) {
  Holders h(2, 4);
  EXPECT_EQ(h.GivesWay("a"), std::nullopt);
  h.Add("a", 1);
  h.Add("a", 2);
  EXPECT_EQ(h.GivesWay("a"), 1u);
  EXPECT_EQ(h.GivesWay("b"), std::nullopt);
  h.Add("b", 3);
  h.Add("c", 4);
  EXPECT_EQ(h.Held(), 4u);
  EXPECT_EQ(h.GivesWay("d"), 1u) << "a holds the most";
  EXPECT_EQ(h.GivesWay("b"), 1u);

  h.Remove("a", 1);
  h.Remove("a", 1);  // not held any more: nothing changes
  EXPECT_EQ(h.Held("a"), 1u);
  EXPECT_EQ(h.GivesWay("d"), std::nullopt);
  h.Add("b", 5);
  EXPECT_EQ(h.GivesWay("d"), 3u) << "b holds the most now";
  h.Remove("b", 3);
  h.Remove("b", 5);
  EXPECT_EQ(h.Held("b"), 0u);
  EXPECT_EQ(h.Held(), 2u);
}

}  // namespace
}  // namespace kuvo::limits
