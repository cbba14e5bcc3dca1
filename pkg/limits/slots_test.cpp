// Who gets a slot, and who gives way for it, among accounts and the address groups they ask from.

#include "pkg/limits/slots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuvo::limits {
namespace {

using Refusal = Slots::Refusal;

// Takes n slots for the account from the group, all of which must be granted at once.
std::vector<Slots::Ticket> Fill(Slots& s, const std::string& account, const std::string& group,
                                int n) {
  std::vector<Slots::Ticket> out;
  for (int i = 0; i < n; ++i) {
    Slots::Taken t = s.Take(account, group);
    EXPECT_NE(t.ticket, 0u) << account << " " << i;
    EXPECT_EQ(t.gives_way, 0u) << account << " " << i;
    out.push_back(t.ticket);
  }
  return out;
}

TEST(SlotsTest, AnAccountAtItsOwnBoundIsRefusedWhileOthersFindRoom) {
  Slots s(2, 5);
  Fill(s, "a", "1.1.1.1", 2);
  EXPECT_EQ(s.Take("a", "2.2.2.2").refused, Refusal::kAccount);
  Fill(s, "b", "1.1.1.1", 2);
  EXPECT_EQ(s.Held(), 4);
  EXPECT_EQ(s.Held("a"), 2);
}

// Four accounts of one address hold every slot: whoever asks from elsewhere, or as another
// account of that address, makes the newest slot of the heaviest account give way.
TEST(SlotsTest, AtTheTotalTheCallerHoldingTheMostGivesWayToOneHoldingFewer) {
  struct Case {
    std::string name;
    std::string account, group;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"a newcomer from another address", "new", "9.9.9.9", true},
      {"a newcomer from the same address", "new", "1.1.1.1", true},
      {"one of the holders", "a", "1.1.1.1", false},
      {"a holder from another address", "a", "9.9.9.9", false},
  };
  for (const Case& c : cases) {
    Slots s(4, 14);
    Fill(s, "a", "1.1.1.1", 4);
    Fill(s, "b", "1.1.1.1", 4);
    const auto c_held = Fill(s, "c", "1.1.1.1", 4);
    Fill(s, "d", "1.1.1.1", 2);
    // Of the accounts holding the most (a, b and c), c took a slot last.
    Slots::Taken t = s.Take(c.account, c.group);
    if (!c.admitted) {
      EXPECT_EQ(t.ticket, 0u) << c.name;
      EXPECT_EQ(t.refused, c.account == "a" ? Refusal::kTotal : Refusal::kNone) << c.name;
      EXPECT_EQ(s.Held(), 14) << c.name;
      continue;
    }
    EXPECT_NE(t.ticket, 0u) << c.name;
    EXPECT_EQ(t.gives_way, c_held.back()) << c.name;
    EXPECT_EQ(s.Held("c"), 3) << c.name;
    EXPECT_EQ(s.Held(c.account), 1) << c.name;
    EXPECT_EQ(s.Held(), 14) << c.name;
    // The slot passes to the newcomer when the work that gave way ends.
    EXPECT_EQ(s.Release(t.gives_way), t.ticket) << c.name;
    EXPECT_EQ(s.Held(), 14) << c.name;
    EXPECT_EQ(s.Release(t.ticket), 0u) << c.name;
    EXPECT_EQ(s.Held(), 13) << c.name;
  }
}

TEST(SlotsTest, NobodyGivesWayToACallerThatWouldThenHoldAsMuch) {
  Slots s(8, 6);
  Fill(s, "a", "1.1.1.1", 3);
  Fill(s, "b", "2.2.2.2", 2);
  Fill(s, "c", "3.3.3.3", 1);
  // b holds one fewer than a: taking a's slot would only swap who holds more.
  EXPECT_EQ(s.Take("b", "2.2.2.2").refused, Refusal::kTotal);
  // c holds two fewer.
  EXPECT_NE(s.Take("c", "3.3.3.3").gives_way, 0u);
  // a, b and c hold two each: none of them makes another give way, from any address.
  for (const char* who : {"a", "b", "c"}) {
    for (const char* from : {"1.1.1.1", "3.3.3.3", "9.9.9.9"}) {
      EXPECT_EQ(s.Take(who, from).ticket, 0u) << who << " from " << from;
    }
  }
  // An account holding none still does.
  EXPECT_NE(s.Take("d", "9.9.9.9").gives_way, 0u);
}

TEST(SlotsTest, AnAddressIsWeighedBeforeItsAccounts) {
  Slots s(8, 8);
  // One address spreads six slots over six accounts; another holds two in one account.
  std::vector<Slots::Ticket> spread;
  for (int i = 0; i < 6; ++i) spread.push_back(Fill(s, "m" + std::to_string(i), "1.1.1.1", 1)[0]);
  Fill(s, "x", "2.2.2.2", 2);
  // The first address holds the most, though each of its accounts holds one and x two.
  EXPECT_EQ(s.Take("new", "3.3.3.3").gives_way, spread[5]);
  // It still holds more than the second with one more: that one's newcomer takes from it too.
  EXPECT_EQ(s.Take("y", "2.2.2.2").gives_way, spread[4]);
}

// A taker still waiting for its slot may be made to give way in turn: the slot then passes
// through it to the next taker when the work that held it ends.
TEST(SlotsTest, ASlotHandedOnPassesThroughATakerThatGaveWayMeanwhile) {
  Slots s(8, 4);
  const auto a = Fill(s, "a", "1.1.1.1", 4);
  Slots::Taken b1 = s.Take("b", "1.1.1.1");
  ASSERT_EQ(b1.gives_way, a[3]);
  Slots::Taken b2 = s.Take("b", "1.1.1.1");
  ASSERT_EQ(b2.gives_way, a[2]);
  // a and b hold two each; b took last, so its newest (still waiting) gives way.
  Slots::Taken c = s.Take("c", "1.1.1.1");
  ASSERT_EQ(c.gives_way, b2.ticket);

  EXPECT_EQ(s.Release(a[3]), b1.ticket);
  EXPECT_EQ(s.Release(a[2]), b2.ticket);
  EXPECT_EQ(s.Release(b2.ticket), c.ticket);
  EXPECT_EQ(s.Held(), 4);
  EXPECT_EQ(s.Held("a"), 2);
  EXPECT_EQ(s.Held("b"), 1);
  EXPECT_EQ(s.Held("c"), 1);
  for (auto t : {a[0], a[1], b1.ticket, c.ticket}) EXPECT_EQ(s.Release(t), 0u);
  EXPECT_EQ(s.Held(), 0);
}

// Other work ending first frees its slot at once: the taker that has waited longest has it. The
// work that gave way still ends meanwhile, so the next taker waits for its slot instead of
// making anybody else give way.
TEST(SlotsTest, WorkEndingFirstHandsItsSlotToTheTakerWaitingLongest) {
  Slots s(8, 3);
  const auto a = Fill(s, "a", "1.1.1.1", 3);
  Slots::Taken b = s.Take("b", "2.2.2.2");
  ASSERT_EQ(b.gives_way, a[2]);
  EXPECT_TRUE(b.waits);
  EXPECT_EQ(s.Release(a[0]), b.ticket);

  Slots::Taken c = s.Take("c", "3.3.3.3");
  EXPECT_NE(c.ticket, 0u);
  EXPECT_EQ(c.gives_way, 0u);
  EXPECT_TRUE(c.waits);
  EXPECT_EQ(s.Held(), 3);
  EXPECT_EQ(s.Release(a[2]), c.ticket);
  EXPECT_EQ(s.Release(a[1]), 0u);
  EXPECT_EQ(s.Held(), 2);
  // With nothing ending, a free slot is taken at once.
  Slots::Taken d = s.Take("d", "4.4.4.4");
  EXPECT_FALSE(d.waits);
}

}  // namespace
}  // namespace kuvo::limits
