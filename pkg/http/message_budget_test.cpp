/*
 * Plays tables of steps against a budget of 100 and checks, after each step, who was told to give
 * way and how much is still held. Each case starts with a fresh budget and fresh sockets, so cases
 * don't affect one another.
 */
#include "pkg/http/detail/message_budget.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kuvo::http::detail {
namespace {

struct Step {
  const char* who;
  // The socket's whole amount after the step, replacing its earlier one: b going from 50 to 75
  // beside a's 30 makes 105, so b goes and 30 stays.
  std::size_t bytes;
  std::vector<const char*> give_way;
  std::size_t held;                   // afterwards
};

TEST(MessageBudgetTest, AtTheTotalTheSocketHoldingTheMostGivesWay) {
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"another holds more",
       {{"a", 60, {}, 60}, {"b", 30, {}, 90}, {"c", 20, {"a"}, 50}}},
      {"the one that would pass holds the most",
       {{"a", 30, {}, 30}, {"b", 50, {}, 80}, {"b", 75, {"b"}, 30}}},
      {"between equals the newcomer", {{"a", 60, {}, 60}, {"b", 60, {"b"}, 60}}},
      {"one that gave way counts again once it holds again",
       {{"a", 60, {}, 60}, {"b", 30, {}, 90}, {"c", 20, {"a"}, 50}, {"a", 10, {}, 60}}},
      {"a whole message lets go",
       {{"a", 90, {}, 90}, {"a", 0, {}, 0}, {"b", 100, {}, 100}}},
      {"one alone past the total", {{"a", 101, {"a"}, 0}}},
  };
  for (const auto& [name, steps] : cases) {
    MessageBudget budget(100);
    std::map<std::string, std::shared_ptr<std::string>> socks;
    for (const auto& st : steps) {
      auto& sock = socks[st.who];
      // Made once per name, as the budget knows a socket by its address; the map keeps it alive,
      // so the weak handles can be locked below.
      if (!sock) sock = std::make_shared<std::string>(st.who);
      std::vector<std::string> out;
      for (const auto& w : budget.Hold(sock.get(), sock, st.bytes)) {
        out.push_back(*std::static_pointer_cast<std::string>(w.lock()));
      }
      EXPECT_EQ(out, std::vector<std::string>(st.give_way.begin(), st.give_way.end()))
          << name << ": " << st.who << " " << st.bytes;
      EXPECT_EQ(budget.Held(), st.held) << name << ": " << st.who << " " << st.bytes;
    }
  }
}

}  // namespace
}  // namespace kuvo::http::detail
