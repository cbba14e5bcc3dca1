#include "pkg/http/detail/conn_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace kuvo::http::detail {
namespace {

// A connection of a case: its address group, whether it is a WebSocket, and whether it is in the
// middle of a request (or a message). Each goes idle or busy in the order given, so the first of
// them has been idle longest, or started its request first; they open in the opposite order, so
// that where they sit in the table says nothing of that.
struct Conn {
  const char* name;
  const char* group;
  bool ws;
  bool busy;
};

struct Open {
  std::shared_ptr<ConnTable::Slot> slot;
  std::shared_ptr<int> conn;
};

std::map<std::string, Open> OpenAll(ConnTable& table, const std::vector<Conn>& conns) {
  std::map<std::string, Open> out;
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    const Conn& c = *it;
    Open o;
    o.conn = std::make_shared<int>(0);
    o.slot = table.Open(c.group, o.conn);
    if (c.ws) ConnTable::Upgraded(*o.slot, o.conn);
    out[c.name] = o;
  }
  for (const Conn& c : conns) {
    if (c.busy) {
      ConnTable::Busy(*out[c.name].slot);
    } else {
      ConnTable::Idle(*out[c.name].slot);
    }
  }
  return out;
}

std::string NameOf(const std::map<std::string, Open>& open, const std::shared_ptr<void>& conn) {
  for (const auto& [name, o] : open) {
    if (o.conn == conn) return name;
  }
  return conn ? "?" : "";
}

TEST(ConnTableTest, WhoGivesWayForANewcomer) {
  struct Case {
    const char* what;
    std::vector<Conn> conns;
    const char* newcomer;
    const char* gives_way;
  } cases[] = {
      {"the address holding the most, not the connection idle longest",
       {{"b1", "b", false, false}, {"a1", "a", false, false}, {"a2", "a", false, false}},
       "c",
       "a1"},
      {"in the middle of requests, the one whose request started first",
       {{"a1", "a", false, true}, {"b1", "b", false, false}, {"a2", "a", false, true}},
       "c",
       "a1"},
      {"an idle connection before one in the middle of a request",
       {{"a1", "a", false, true}, {"a2", "a", false, false}, {"b1", "b", false, false}},
       "c",
       "a2"},
      {"an HTTP connection before a WebSocket",
       {{"a1", "a", true, false}, {"a2", "a", false, false}, {"b1", "b", false, false}},
       "c",
       "a2"},
      {"an idle WebSocket before an HTTP connection in the middle of a request",
       {{"a1", "a", false, true}, {"a2", "a", true, false}, {"b1", "b", false, false}},
       "c",
       "a2"},
      {"a WebSocket in the middle of a message last",
       {{"a1", "a", true, true}, {"a2", "a", false, true}, {"b1", "b", false, false}},
       "c",
       "a2"},
      {"the newcomer's own address when it holds as many as any other",
       {{"b1", "b", false, true}, {"a1", "a", false, false}, {"b2", "b", false, true},
        {"a2", "a", false, false}},
       "b",
       "b1"},
      {"an address holding fewer than the newcomer's takes nothing from it",
       {{"a1", "a", false, false}, {"a2", "a", false, false}, {"b1", "b", false, false}},
       "b",
       "a1"},
      {"a lone connection, busy, for a newcomer of its own address",
       {{"a1", "a", false, true}},
       "a",
       "a1"},
  };
  for (const auto& tc : cases) {
    ConnTable table;
    auto open = OpenAll(table, tc.conns);
    const auto shed = table.TakeShed(tc.newcomer, [](ConnTable::Room) {});
    EXPECT_TRUE(shed.taken) << tc.what;
    EXPECT_EQ(NameOf(open, shed.conn), tc.gives_way) << tc.what;
  }
}

TEST(ConnTableTest, TheNewcomerTakesThePlaceOnlyOnceTheOneGivingWayHasClosed) {
  ConnTable table;
  auto open = OpenAll(table, {{"a1", "a", false, true}, {"a2", "a", false, false}});
  ASSERT_EQ(table.Count(), 2);
  std::optional<ConnTable::Room> room, room2;
  EXPECT_EQ(NameOf(open, table.TakeShed("c", [&](ConnTable::Room r) { room = std::move(r); }).conn),
            "a2");
  // Chosen, it is not chosen again, but it holds its place until it has closed.
  EXPECT_EQ(
      NameOf(open, table.TakeShed("c", [&](ConnTable::Room r) { room2 = std::move(r); }).conn),
      "a1");
  EXPECT_FALSE(table.TakeShed("c", [](ConnTable::Room) {}).taken);
  EXPECT_FALSE(room);
  EXPECT_EQ(table.Count(), 2);
  ConnTable::Leave(*open["a2"].slot);
  ASSERT_TRUE(room);
  EXPECT_EQ(table.Count(), 2);  // the place is the newcomer's now
  auto newcomer = std::make_shared<int>(0);
  auto slot = table.Open("c", newcomer, std::move(*room));
  EXPECT_EQ(table.Count(), 2);
  // Leaving again, or the slot going away later, counts nothing twice.
  ConnTable::Leave(*open["a2"].slot);
  open.erase("a2");
  EXPECT_EQ(table.Count(), 2);
  // A place that no newcomer takes is given back.
  open.erase("a1");
  ASSERT_TRUE(room2);
  EXPECT_EQ(table.Count(), 2);
  room2.reset();
  EXPECT_EQ(table.Count(), 1);
  // The newcomer may give way in turn, busy as it is.
  ConnTable::Busy(*slot);
  EXPECT_EQ(table.TakeShed("d", [](ConnTable::Room) {}).conn, newcomer);
}

}  // namespace
}  // namespace kuvo::http::detail
