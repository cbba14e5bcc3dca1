#include "internal/storage/late_writes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kuvo::storage {
namespace {

using namespace std::chrono_literals;

Doc message(const std::string& id, const std::string& conversation) {
  Doc d;
  d.Str("_id", id).Str("conversationId", conversation).Str("role", "user");
  d.Str("content", std::string(300, 'x'));  // too long to keep: a filter on it may match
  d.Int("tokens", 3);
  return d;
}

// Which pending inserts a delete told done covers: those its plain string fields may match, by
// id or by any other field, the fields it does not keep included; none of another collection.
TEST(LateWrites, ADeleteCoversThePendingInsertsItMayMatch) {
  struct Case {
    std::string name;
    Doc filter;
    bool covers;
  };
  const Case cases[] = {
      {"its id", Doc().Str("_id", "m1"), true},
      {"another id", Doc().Str("_id", "m9"), false},
      {"its parent", Doc().Str("conversationId", "c1"), true},
      {"another parent", Doc().Str("conversationId", "c2"), false},
      {"its parent and role", Doc().Str("conversationId", "c1").Str("role", "user"), true},
      {"another role", Doc().Str("conversationId", "c1").Str("role", "assistant"), false},
      {"a field it lacks", Doc().Str("userId", "u1"), false},
      {"a field too long to keep", Doc().Str("content", "y"), true},
      {"a field that is no string", Doc().Str("tokens", "3"), true},
      {"an operator", Doc().Sub("conversationId", Doc().Strs("$in", {"c2"})), true},
      {"a field inside another", Doc().Str("meta.x", "y"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LateWrites late(10s);
    const Doc m = message("m1", "c1");
    late.MayLand("messages", {m.Read()});
    EXPECT_FALSE(late.Deleted("conversations", Doc().Str("_id", "m1")));
    EXPECT_EQ(late.Deleted("messages", c.filter), c.covers);
    EXPECT_EQ(late.Hidden("messages").has_value(), c.covers);
    EXPECT_FALSE(late.Hidden("conversations"));
    EXPECT_EQ(late.Due().size(), c.covers ? 1u : 0u);
  }
}

// An insert of the same id sent after the delete stands: the tombstone no longer covers it.
TEST(LateWrites, AnInsertSentAfterTheDeleteIsNotCovered) {
  LateWrites late(10s);
  const Doc m = message("m1", "c1");
  late.MayLand("messages", {m.Read()});
  ASSERT_TRUE(late.Deleted("messages", Doc().Str("conversationId", "c1")));
  late.Sending("messages", {m.Read()});
  EXPECT_FALSE(late.Any());
  EXPECT_FALSE(late.Hidden("messages"));
  // The earlier copy may still land, and a later delete covers it again.
  EXPECT_TRUE(late.Deleted("messages", Doc().Str("_id", "m1")));
}

// A record deleted by its id covers a pending insert of the same record under another id: the
// same values of a unique index.
TEST(LateWrites, ARecordsUniqueValuesCoverItsCopyUnderAnotherId) {
  LateWrites late(10s);
  late.Unique("tools", {"name"});
  late.Unique("memories", {"userId", "hash"});
  const Doc held = Doc().Str("_id", "t1").Str("name", "hava");
  const Doc other = Doc().Str("_id", "t3").Str("name", "kur");
  late.MayLand("tools", {held.Read(), other.Read()});
  const Doc removed = Doc().Str("_id", "t2").Str("name", "hava");
  const View r = removed.Read();
  ASSERT_TRUE(late.Deleted("tools", Doc().Str("_id", "t2"), &r));
  auto due = late.Due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_NE(due[0].filter.DebugJSON().find("\"t1\""), std::string::npos);
  EXPECT_EQ(due[0].filter.DebugJSON().find("\"t3\""), std::string::npos);

  // Every field of the index must be the same.
  const Doc fact = Doc().Str("_id", "m1").Str("userId", "u1").Str("hash", "h");
  late.MayLand("memories", {fact.Read()});
  const Doc theirs = Doc().Str("_id", "m2").Str("userId", "u2").Str("hash", "h");
  const View t = theirs.Read();
  EXPECT_FALSE(late.Deleted("memories", Doc().Str("_id", "m2"), &t));
}

// A tombstone goes once a removal handed out after its inserts could no longer land succeeded,
// and a window later whatever became of its removals (told to the caller).
TEST(LateWrites, ATombstoneGoesOnceItsInsertsCanNoLongerLand) {
  LateWrites late(100ms);
  const Doc m = message("m1", "c1");
  late.MayLand("messages", {m.Read()});
  ASSERT_TRUE(late.Deleted("messages", Doc().Str("_id", "m1")));
  auto early = late.Due();
  ASSERT_EQ(early.size(), 1u);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(late.Swept(early[0], true));
  EXPECT_TRUE(late.Any()) << "a removal sent before the insert could no longer land";
  auto last = late.Due();
  EXPECT_FALSE(late.Swept(last[0], false));
  EXPECT_TRUE(late.Any());
  EXPECT_FALSE(late.Swept(last[0], true));
  EXPECT_FALSE(late.Any());

  late.MayLand("messages", {m.Read()});
  ASSERT_TRUE(late.Deleted("messages", Doc().Str("_id", "m1")));
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(late.Swept(late.Due()[0], false)) << "given up a window after";
  EXPECT_FALSE(late.Any());
  // The insert could no longer land: a delete now covers nothing.
  EXPECT_FALSE(late.Deleted("messages", Doc().Str("_id", "m1")));
}

// Both lists are bounded: past them the oldest is forgotten.
TEST(LateWrites, ItsListsAreBounded) {
  LateWrites late(10s, /*max_inserts=*/2, /*max_deletes=*/2);
  const Doc a = message("a", "c1"), b = message("b", "c2"), c = message("c", "c3");
  late.MayLand("messages", {a.Read(), b.Read(), c.Read()});
  EXPECT_EQ(late.Size().first, 2u);
  EXPECT_FALSE(late.Deleted("messages", Doc().Str("_id", "a"))) << "the oldest was forgotten";
  EXPECT_TRUE(late.Deleted("messages", Doc().Str("_id", "b")));
  EXPECT_TRUE(late.Deleted("messages", Doc().Str("_id", "c")));
  EXPECT_TRUE(late.Deleted("messages", Doc().Str("conversationId", "c3")));
  EXPECT_EQ(late.Size().second, 2u);
}

}  // namespace
}  // namespace kuvo::storage
