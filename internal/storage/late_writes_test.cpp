#include "internal/storage/late_writes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace kuvo::storage {
namespace {

using namespace std::chrono_literals;

// Whether the delete laid a tombstone.
bool lays(LateWrites& late, const std::string& coll, const Doc& filter,
          const View* removed = nullptr) {
  return !late.Deleted(coll, filter, removed).empty();
}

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
    EXPECT_FALSE(lays(late, "conversations", Doc().Str("_id", "m1")));
    EXPECT_EQ(lays(late, "messages", c.filter), c.covers);
    EXPECT_EQ(late.Hidden("messages", Doc()).empty(), !c.covers);
    EXPECT_TRUE(late.Hidden("conversations", Doc()).empty());
    EXPECT_EQ(late.Due().size(), c.covers ? 1u : 0u);
  }
}

// An insert of the same id sent after the delete stands: the tombstone no longer covers it.
TEST(LateWrites, AnInsertSentAfterTheDeleteIsNotCovered) {
  LateWrites late(10s);
  const Doc m = message("m1", "c1");
  late.MayLand("messages", {m.Read()});
  ASSERT_TRUE(lays(late, "messages", Doc().Str("conversationId", "c1")));
  late.Sending("messages", {m.Read()});
  EXPECT_FALSE(late.Any());
  EXPECT_TRUE(late.Hidden("messages", Doc()).empty());
  // The earlier copy may still land, and a later delete covers it again.
  EXPECT_TRUE(lays(late, "messages", Doc().Str("_id", "m1")));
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
  ASSERT_TRUE(lays(late, "tools", Doc().Str("_id", "t2"), &r));
  auto due = late.Due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_NE(due[0].filter.DebugJSON().find("\"t1\""), std::string::npos);
  EXPECT_EQ(due[0].filter.DebugJSON().find("\"t3\""), std::string::npos);

  // Every field of the index must be the same.
  const Doc fact = Doc().Str("_id", "m1").Str("userId", "u1").Str("hash", "h");
  late.MayLand("memories", {fact.Read()});
  const Doc theirs = Doc().Str("_id", "m2").Str("userId", "u2").Str("hash", "h");
  const View t = theirs.Read();
  EXPECT_FALSE(lays(late, "memories", Doc().Str("_id", "m2"), &t));
}

// A tombstone goes once a removal handed out after its inserts could no longer land succeeded,
// and a window later whatever became of its removals (told to the caller).
TEST(LateWrites, ATombstoneGoesOnceItsInsertsCanNoLongerLand) {
  LateWrites late(300ms);
  const Doc m = message("m1", "c1");
  late.MayLand("messages", {m.Read()});
  ASSERT_TRUE(lays(late, "messages", Doc().Str("_id", "m1")));
  auto early = late.Due();
  ASSERT_EQ(early.size(), 1u);
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(late.Swept(early[0], true));
  EXPECT_TRUE(late.Any()) << "a removal sent before the insert could no longer land";
  auto last = late.Due();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_FALSE(late.Swept(last[0], false));
  EXPECT_TRUE(late.Any());
  EXPECT_FALSE(late.Swept(last[0], true));
  EXPECT_FALSE(late.Any());
  EXPECT_EQ(late.Forgotten().size(), 1u) << "what was kept of it with the records goes too";

  late.MayLand("messages", {m.Read()});
  ASSERT_TRUE(lays(late, "messages", Doc().Str("_id", "m1")));
  std::this_thread::sleep_for(650ms);
  auto due = late.Due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(late.Swept(due[0], false)) << "given up a window after";
  EXPECT_FALSE(late.Any());
  // The insert could no longer land: a delete now covers nothing.
  EXPECT_FALSE(lays(late, "messages", Doc().Str("_id", "m1")));
}

// A tombstone's removal is sent at once, and not again before a pause: sent again ever further
// apart, it costs the database little over a long window.
TEST(LateWrites, RemovalsAreSentAtAPace) {
  LateWrites late(10s);
  const Doc m = message("m1", "c1");
  late.MayLand("messages", {m.Read()});
  ASSERT_FALSE(late.NextDue());
  ASSERT_TRUE(lays(late, "messages", Doc().Str("_id", "m1")));
  ASSERT_TRUE(late.NextDue());
  EXPECT_LE(*late.NextDue(), LateWrites::Clock::now()) << "the first is due at once";
  EXPECT_EQ(late.Due().size(), 1u);
  EXPECT_TRUE(late.Due().empty());
  EXPECT_GT(*late.NextDue(), LateWrites::Clock::now());
  EXPECT_LE(*late.NextDue(),
            LateWrites::Clock::now() + std::chrono::milliseconds(limits::kLateSweepFirstPauseMs));
}

// Both lists are bounded: past them the oldest is forgotten.
TEST(LateWrites, ItsListsAreBounded) {
  LateWrites late(10s, {.inserts_total = 2,
                        .inserts_per_account = 2,
                        .deletes_total = 2,
                        .deletes_per_account = 2});
  const Doc a = message("a", "c1"), b = message("b", "c2"), c = message("c", "c3");
  late.MayLand("messages", {a.Read(), b.Read(), c.Read()});
  EXPECT_EQ(late.Size().first, 2u);
  EXPECT_FALSE(lays(late, "messages", Doc().Str("_id", "a"))) << "the oldest was forgotten";
  EXPECT_TRUE(lays(late, "messages", Doc().Str("_id", "b")));
  EXPECT_TRUE(lays(late, "messages", Doc().Str("_id", "c")));
  EXPECT_TRUE(lays(late, "messages", Doc().Str("conversationId", "c3")));
  EXPECT_EQ(late.Size().second, 2u);
}

Doc chunk(const std::string& id, const std::string& user) {
  Doc d;
  d.Str("_id", id).Str("userId", user).Str("documentId", "doc_" + user).Str("text", "metin");
  return d;
}

// One account's unanswered inserts never push another's out: each account holds its share at
// most, and at the total the account holding the most gives way.
TEST(LateWrites, OneAccountsInsertsNeverPushAnothersOut) {
  LateWrites late(10s, {.inserts_total = 6,
                        .inserts_per_account = 4,
                        .deletes_total = 4,
                        .deletes_per_account = 2});
  const Doc theirs = chunk("b1", "b");
  late.MayLand("knowledge_chunks", {theirs.Read()});
  for (int i = 0; i < 20; ++i) {
    const Doc mine = chunk("a" + std::to_string(i), "a");
    late.MayLand("knowledge_chunks", {mine.Read()});
  }
  EXPECT_EQ(late.Size().first, 5u) << "a's share is 4";
  const Doc third = chunk("c1", "c"), fourth = chunk("d1", "d");
  late.MayLand("knowledge_chunks", {third.Read(), fourth.Read()});
  EXPECT_EQ(late.Size().first, 6u) << "at the total a gave way";
  EXPECT_TRUE(lays(late, "knowledge_chunks", Doc().Str("_id", "b1")));
  EXPECT_TRUE(lays(late, "knowledge_chunks", Doc().Str("_id", "c1")));
  EXPECT_TRUE(lays(late, "knowledge_chunks", Doc().Str("_id", "d1")));
  EXPECT_FALSE(lays(late, "knowledge_chunks", Doc().Str("_id", "a0"))) << "a's oldest went";
  EXPECT_TRUE(lays(late, "knowledge_chunks", Doc().Str("_id", "a19")));

  // Tombstones alike: a's deletes beyond its share, or at the total, forget a's own.
  for (int i = 17; i < 20; ++i) {
    EXPECT_TRUE(lays(late, "knowledge_chunks", Doc().Str("_id", "a" + std::to_string(i))));
  }
  EXPECT_EQ(late.Size().second, 4u);
  EXPECT_FALSE(late.Hidden("knowledge_chunks", Doc().Str("_id", "b1")).empty());
  EXPECT_FALSE(late.Hidden("knowledge_chunks", Doc().Str("_id", "c1")).empty());
}

// With the tables full of one account's inserts and tombstones, another account's read carries
// what it carries with them empty, and its delete looks only at its own inserts.
TEST(LateWrites, AnotherAccountsReadCarriesNoneOfTheirTombstones) {
  LateWrites late(10s);
  const std::string coll = "knowledge_chunks";
  auto readOf = [&](const Doc& filter) {
    std::size_t bytes = 0;
    for (const auto& h : late.Hidden(coll, filter)) bytes += h->Get()->len;
    return bytes;
  };
  const std::vector<Doc> reads = {
      Doc().Str("userId", "b"),
      Doc().Str("userId", "b").Str("documentId", "doc_b"),
      Doc().Arr("$and", Doc::Array().Push(Doc().Str("userId", "b")).Push(Doc().Str("x", "y"))),
      Doc().Str("_id", "b1"),
  };
  std::vector<std::size_t> empty;
  for (const Doc& r : reads) empty.push_back(readOf(r));

  std::vector<Doc> flood;
  for (int i = 0; i < limits::kLateInsertsPerAccount; ++i) {
    flood.push_back(chunk("a" + std::to_string(i), "a"));
  }
  std::vector<View> views;
  for (const Doc& d : flood) views.push_back(d.Read());
  late.MayLand(coll, views);
  for (int i = 0; i < limits::kLateDeletesPerAccount; ++i) {
    ASSERT_TRUE(lays(late, coll, Doc().Str("_id", "a" + std::to_string(i))));
  }
  const Doc theirs = chunk("b1", "b");
  late.MayLand(coll, {theirs.Read()});
  ASSERT_EQ(late.Size().second, static_cast<std::size_t>(limits::kLateDeletesPerAccount));

  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].DebugJSON());
    EXPECT_EQ(readOf(reads[i]), empty[i]);
  }
  EXPECT_GT(readOf(Doc().Str("userId", "a")), 0u) << "a's own reads carry a's tombstones";

  const std::size_t before = late.Walked();
  EXPECT_TRUE(lays(late, coll, Doc().Str("documentId", "doc_b")));
  EXPECT_EQ(late.Walked() - before, 1u) << "b's delete looked at a's inserts";
  EXPECT_FALSE(readOf(Doc().Str("userId", "b")) == 0u);
}

// Which tombstones a read carries: those of the account, parent or id it asks for, and all of
// the collection's when it names none.
TEST(LateWrites, AReadCarriesTheTombstonesThatCouldCoverIt) {
  LateWrites late(10s);
  const Doc q = Doc().Str("_id", "q1").Str("fromUserId", "u1").Str("toUserId", "u2");
  late.MayLand("notifications", {q.Read()});
  ASSERT_TRUE(lays(late, "notifications", Doc().Str("_id", "q1").Str("toUserId", "u2")));
  struct Case {
    std::string name;
    Doc filter;
    bool carries;
  };
  const Case cases[] = {
      {"its id", Doc().Str("_id", "q1"), true},
      {"another id", Doc().Str("_id", "q2"), false},
      {"its recipient", Doc().Str("toUserId", "u2"), true},
      {"another recipient", Doc().Str("toUserId", "u3"), false},
      {"its sender", Doc().Str("fromUserId", "u1"), true},
      {"another sender", Doc().Str("fromUserId", "u3"), false},
      {"its id within $and", Doc().Arr("$and", Doc::Array().Push(Doc().Str("_id", "q1"))), true},
      {"another recipient within $and",
       Doc().Arr("$and", Doc::Array().Push(Doc().Str("toUserId", "u3"))), false},
      {"nothing it names", Doc().Str("kind", "question"), true},
      {"everything", Doc(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!late.Hidden("notifications", c.filter).empty(), c.carries);
  }
  EXPECT_TRUE(late.Hidden("messages", Doc()).empty());
}

// A tombstone kept with the records is taken up by the next process: its reads leave out what
// it covers, its removal is sent, and an insert of a covered id sent later takes the id back.
TEST(LateWrites, ATombstoneOutlivesItsProcess) {
  LateWrites before(10s);
  const Doc m = message("m1", "c1");
  before.MayLand("messages", {m.Read()});
  const auto laid = before.Deleted("messages", Doc().Str("conversationId", "c1"));
  ASSERT_EQ(laid.size(), 1u);
  auto record = before.Record(laid[0]);
  ASSERT_TRUE(record);

  LateWrites after(10s);
  ASSERT_TRUE(after.Restore(record->second.Read()));
  EXPECT_TRUE(after.Restore(record->second.Read())) << "taken up once";
  EXPECT_EQ(after.Size().second, 1u);
  EXPECT_FALSE(after.Hidden("messages", Doc().Str("conversationId", "c1")).empty());
  EXPECT_TRUE(after.Hidden("messages", Doc().Str("conversationId", "c2")).empty());
  auto due = after.Due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].filter.DebugJSON(), before.Due()[0].filter.DebugJSON());

  auto uncovered = after.Uncovering("messages", {m.Read()});
  ASSERT_EQ(uncovered.size(), 1u);
  EXPECT_EQ(uncovered[0].key, record->first);
  EXPECT_TRUE(uncovered[0].ids.empty()) << "nothing left: the record is to go";
  EXPECT_TRUE(after.Any()) << "changed before the record was rewritten";
  after.Sending("messages", {m.Read()});
  EXPECT_FALSE(after.Any());
  EXPECT_FALSE(after.Restore(Doc().Str("_id", "x").Read())) << "not a tombstone";
}

}  // namespace
}  // namespace kuvo::storage
