#include "pkg/http/detail/group_budget.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kuvo::http::detail {
namespace {

// Connections by name, each with a handle the budget hands back when it gives way.
struct Conns {
  std::map<std::string, std::shared_ptr<int>> handles;

  const void* Who(const std::string& name) {
    auto& h = handles[name];
    if (!h) h = std::make_shared<int>(0);
    return h.get();
  }
  // The names of those that gave way, in order.
  std::string Names(const std::vector<std::weak_ptr<void>>& gone) {
    std::string out;
    for (const auto& w : gone) {
      for (const auto& [name, h] : handles) {
        if (w.lock() == h) out += (out.empty() ? "" : ",") + name;
      }
    }
    return out;
  }
  std::string Hold(GroupBudget& b, const std::string& group, const std::string& name,
                   std::size_t bytes) {
    Who(name);
    return Names(b.Hold(group, Who(name), handles[name], bytes));
  }
};

TEST(GroupBudgetTest, TheGroupHoldingTheMostGivesWayItsLargestFirst) {
  GroupBudget b(10);
  Conns c;
  EXPECT_EQ(c.Hold(b, "a", "a1", 4), "");
  EXPECT_EQ(c.Hold(b, "a", "a2", 2), "");
  EXPECT_EQ(c.Hold(b, "b", "b1", 4), "");
  EXPECT_EQ(b.Held(), 10u);
  // "b" grows past the total, but "a" holds more: its largest goes, not the one that grew.
  EXPECT_EQ(c.Hold(b, "b", "b1", 5), "a1");
  EXPECT_EQ(b.Held(), 7u);
  // The caller's group holding the most: its largest goes, the caller when it is the largest.
  EXPECT_EQ(c.Hold(b, "b", "b2", 4), "b1");
  EXPECT_EQ(c.Hold(b, "b", "b2", 9), "b2");
  EXPECT_EQ(b.Held(), 2u);
}

TEST(GroupBudgetTest, OneCallMayMakeSeveralGiveWay) {
  GroupBudget b(20);
  Conns c;
  EXPECT_EQ(c.Hold(b, "c", "c1", 4), "");
  EXPECT_EQ(c.Hold(b, "c", "c2", 5), "");
  EXPECT_EQ(c.Hold(b, "c", "c3", 6), "");
  EXPECT_EQ(c.Hold(b, "d", "d1", 5), "");
  EXPECT_EQ(c.Hold(b, "e", "e1", 8), "c3,c2");
  EXPECT_EQ(b.Held(), 17u);
  // When the caller's group comes to hold the most, the caller goes, and nobody after it.
  EXPECT_EQ(c.Hold(b, "f", "f1", 14), "f1");
  EXPECT_EQ(b.Held(), 17u);
}

TEST(GroupBudgetTest, OneThatGaveWayIsNotCountedAgainUntilItHeldNothing) {
  GroupBudget b(4);
  Conns c;
  EXPECT_EQ(c.Hold(b, "a", "a1", 3), "");
  EXPECT_EQ(c.Hold(b, "b", "b1", 2), "a1");
  // Still on its way out: it gives way again at once, counted for nothing.
  EXPECT_EQ(c.Hold(b, "a", "a1", 1), "a1");
  EXPECT_EQ(b.Held(), 2u);
  EXPECT_EQ(c.Hold(b, "a", "a1", 0), "");
  EXPECT_EQ(c.Hold(b, "a", "a1", 1), "");
  EXPECT_EQ(b.Held(), 3u);
  EXPECT_EQ(c.Hold(b, "b", "b1", 0), "");
  EXPECT_EQ(c.Hold(b, "a", "a1", 0), "");
  EXPECT_EQ(b.Held(), 0u);
}


// Letting go tells in the same step how full the total was with what was let go; one that gave
// way counts again once it has let go, as after holding nothing.
TEST(GroupBudgetTest, ReleaseTellsWhatWasHeldWithIt) {
  GroupBudget b(4);
  Conns c;
  EXPECT_EQ(c.Hold(b, "a", "a1", 3), "");
  EXPECT_EQ(c.Hold(b, "b", "b1", 1), "");
  EXPECT_EQ(b.Release(c.Who("b1")), 4u);
  EXPECT_EQ(b.Held(), 3u);
  EXPECT_EQ(c.Hold(b, "b", "b1", 2), "a1");
  EXPECT_EQ(b.Release(c.Who("a1")), 2u);
  EXPECT_EQ(c.Hold(b, "a", "a1", 1), "");
  EXPECT_EQ(b.Release(c.Who("b1")), 3u);
  EXPECT_EQ(b.Release(c.Who("a1")), 1u);
  EXPECT_EQ(b.Held(), 0u);
}

// Each connection its own group, as sockets of as many addresses: the one holding the most gives
// way.
TEST(GroupBudgetTest, EachOfItsOwnGroupTheLargestGivesWay) {
  struct Step {
    const char* who;
    std::size_t bytes;
    const char* give_way;
    std::size_t held;  // afterwards
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"another holds more", {{"a", 60, "", 60}, {"b", 30, "", 90}, {"c", 20, "a", 50}}},
      {"the one that would pass holds the most",
       {{"a", 30, "", 30}, {"b", 50, "", 80}, {"b", 75, "b", 30}}},
      {"between equals the newcomer", {{"a", 60, "", 60}, {"b", 60, "b", 60}}},
      {"one that gave way counts again once it has held nothing",
       {{"a", 60, "", 60}, {"b", 30, "", 90}, {"c", 20, "a", 50}, {"a", 0, "", 50},
        {"a", 10, "", 60}}},
      {"a whole message lets go", {{"a", 90, "", 90}, {"a", 0, "", 0}, {"b", 100, "", 100}}},
      {"one alone past the total", {{"a", 101, "a", 0}}},
  };
  for (const auto& [name, steps] : cases) {
    GroupBudget b(100);
    Conns c;
    for (const auto& st : steps) {
      EXPECT_EQ(c.Hold(b, st.who, st.who, st.bytes), st.give_way)
          << name << ": " << st.who << " " << st.bytes;
      EXPECT_EQ(b.Held(), st.held) << name << ": " << st.who << " " << st.bytes;
    }
  }
}

}  // namespace
}  // namespace kuvo::http::detail
