#include "pkg/http/detail/conn_table.hpp"

#include <gtest/gtest.h>

namespace kuvo::http::detail {
namespace {

TEST(ConnTableTest, TheIdleLongestOfTheAddressHoldingTheMostGivesWay) {
  ConnTable table;
  auto conn = [] { return std::make_shared<int>(0); };
  auto a1 = conn(), a2 = conn(), a3 = conn(), b1 = conn();
  auto s_b1 = table.Open("b", b1);  // idle longest of all
  auto s_a1 = table.Open("a", a1);
  auto s_a2 = table.Open("a", a2);
  auto s_a3 = table.Open("a", a3);
  EXPECT_EQ(table.Count(), 4);
  ConnTable::Busy(*s_a1);  // in the middle of a request
  EXPECT_EQ(table.TakeShed().conn, a2);
  // Idle again after its answer: now the one idle longest of its address.
  ConnTable::Idle(*s_a2);
  ConnTable::Busy(*s_a3);
  EXPECT_EQ(table.TakeShed().conn, a2);
  // "a" has nothing idle left, so the next address gives way.
  EXPECT_EQ(table.TakeShed().conn, b1);
  EXPECT_EQ(table.TakeShed().conn, nullptr);
  s_a2.reset();
  s_b1.reset();
  EXPECT_EQ(table.Count(), 2);
  ConnTable::Idle(*s_a1);
  EXPECT_EQ(table.TakeShed().conn, a1);
}

TEST(ConnTableTest, AWebSocketGivesWayOnlyWhenNoHttpConnectionIsIdle) {
  ConnTable table;
  auto w1 = std::make_shared<int>(0), w2 = std::make_shared<int>(0), h = std::make_shared<int>(0);
  auto s_w1 = table.Open("a", std::make_shared<int>(0));
  auto s_w2 = table.Open("a", std::make_shared<int>(0));
  ConnTable::Upgraded(*s_w1, w1);
  ConnTable::Upgraded(*s_w2, w2);
  auto s_h = table.Open("b", h);
  ConnTable::Idle(*s_w1);
  ConnTable::Idle(*s_w2);
  ConnTable::Idle(*s_w1);  // a whole message arrived: idle from now
  auto shed = table.TakeShed();
  EXPECT_EQ(shed.conn, h);
  EXPECT_EQ(shed.kind, ConnTable::kHttp);
  shed = table.TakeShed();
  EXPECT_EQ(shed.conn, w2);
  EXPECT_EQ(shed.kind, ConnTable::kWebSocket);
  ConnTable::Busy(*s_w1);  // a message under way
  EXPECT_EQ(table.TakeShed().conn, nullptr);
}

}  // namespace
}  // namespace kuvo::http::detail
