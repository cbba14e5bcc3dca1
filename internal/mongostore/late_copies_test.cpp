// Writes sent before a delete that land after it: a create answered unknown, sent again and
// deleted, whose first copy lands late; a message held on its way while its conversation is
// deleted. A delete told done is final: the late copy is never served and is taken out within
// moments. And what a restart left under a parent that is gone is swept at the next start.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/conversation/service.hpp"
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/memories.hpp"
#include "internal/mongostore/mongostore.hpp"
#include "internal/mongostore/notifications.hpp"
#include "internal/mongostore/orphans.hpp"
#include "internal/mongostore/workflows.hpp"
#include "internal/storage/late_writes.hpp"
#include "internal/storage/readback.hpp"
#include "internal/workflow/service.hpp"
#include "testing/eventually.hpp"

namespace kuvo::mongostore {
namespace {

using namespace std::chrono_literals;
using storage::Doc;
using ::kuvo::testing::Eventually;
namespace wf = workflow;
namespace nt = notify;

const Context bg = Context::Background();

// A question from u1 to u2.
nt::Message questionOf(const std::string& id, const std::string& text) {
  nt::Message q;
  q.ID = id;
  q.FromUserID = "u1";
  q.ToUserID = "u2";
  q.Kind = std::string(nt::kKindQuestion);
  q.Text = text;
  q.CreatedAt = At(1'700'000'000'000);
  return q;
}

// The driver waits half of it for a reply, so a write held on its way is answered unknown.
constexpr std::chrono::milliseconds kStoreTimeout = 2s;

// One kind of record whose create can be answered unknown and sent again.
struct Kind {
  std::string name;
  std::string collection;
  // Sends the create, the first time (`again` false) or again; the id it was answered with.
  std::function<Result<std::string>(bool again)> create;
  std::function<Error(const std::string& id)> remove;
  // Whether the record under id is served.
  std::function<bool(const std::string& id)> served;
  // What the database holds of the record, whichever send of it: a filter.
  Doc record;
};

// A create held on its way past its answer, sent again as the answer invites, and deleted: its
// first copy lands after the delete was told done. It is not served from then on, and the
// database no longer holds it moments later. The same create sent again keeps the id for some
// kinds (a conversation, a workflow, a question) and makes another under the same unique values
// for others (a memory's content, a profile's name).
TEST(LateCopies, ACreateHeldPastItsAnswerStaysDeletedOnceItLands) {
  FaultyDB db(kStoreTimeout);
  auto convs = conversation::NewService(New(*db.proxied));
  auto flows = wf::NewService(NewWorkflowRepo(*db.proxied),
                              wf::Options{.Logger = log::NewCaptureLogger().logger}, {});
  auto notes = std::make_shared<NotifyRepo>(db.proxied->Coll("notifications"));
  auto memories = std::make_shared<MemoryRepo>(db.proxied->Coll("memories"));
  auto personas = std::make_shared<PersonaRepo>(db.proxied->Coll("personas"));
  ASSERT_FALSE(personas->EnsureIndexes(bg));

  wf::Workflow w;
  w.Name = "Geri gelmeyen akış";
  w.Nodes = {{"in", "input", "", nullptr, {0, 0}}, {"out", "output", "", nullptr, {200, 0}}};
  w.Edges = {{"e1", "in", "out", ""}};
  const nt::Message question = questionOf("nt_geri_gelmeyen_soru", "Toplantı yarın mı?");
  auto fact = [](const std::string& id) {
    memory::Memory m;
    m.ID = id;
    m.UserID = "u1";
    m.Kind = memory::KindLongTerm;
    m.Origin = memory::OriginUser;
    m.Content = "Kahveyi şekersiz içer.";
    m.Hash = memory::HashOf(m.Content);
    m.CreatedAt = m.UpdatedAt = At(1'700'000'000'000);
    return m;
  };
  auto profile = [](const std::string& id) {
    persona::Profile p;
    p.ID = id;
    p.Name = "Geri gelmeyen profil";
    p.Role = "asistan";
    p.CreatedAt = p.UpdatedAt = At(1'700'000'000'000);
    return p;
  };
  auto id = [](auto r) -> Result<std::string> {
    if (!r) return Fail(r.error());
    return r->ID;
  };
  auto made = [](const Error& err, const std::string& id) -> Result<std::string> {
    if (err) return Fail(err);
    return id;
  };

  const std::vector<Kind> kinds = {
      {"conversation", "conversations",
       [&](bool) { return id(convs->Create(bg, "u1", "Geri gelmeyen konuşma")); },
       [&](const std::string& i) { return convs->Delete(bg, "u1", i); },
       [&](const std::string& i) { return convs->Get(bg, "u1", i).has_value(); },
       Doc().Str("title", "Geri gelmeyen konuşma")},
      {"workflow", "workflows", [&](bool) { return id(flows->Create(bg, "u1", w)); },
       [&](const std::string& i) { return flows->Delete(bg, "u1", i); },
       [&](const std::string& i) { return flows->Get(bg, "u1", i).has_value(); },
       Doc().Str("name", w.Name)},
      {"question", "notifications", [&](bool) { return id(notes->Create(bg, question)); },
       [&](const std::string& i) { return notes->Delete(bg, "u1", i); },
       [&](const std::string& i) { return notes->Get(bg, i).has_value(); },
       Doc().Str("_id", question.ID)},
      {"memory", "memories",
       [&](bool again) {
         const std::string i = again ? "mem_ikinci" : "mem_ilk";
         return made(memories->Create(bg, fact(i)), i);
       },
       [&](const std::string& i) { return memories->Delete(bg, "u1", i); },
       [&](const std::string&) {
         return memories->Get(bg, "u1", "mem_ilk").has_value() ||
                memories->Get(bg, "u1", "mem_ikinci").has_value();
       },
       Doc().Str("userId", "u1").Str("hash", memory::HashOf("Kahveyi şekersiz içer."))},
      {"profile", "personas", [&](bool again) {
         return id(personas->Create(bg, profile(again ? "per_ikinci" : "per_ilk")));
       },
       [&](const std::string& i) { return personas->Delete(bg, i); },
       [&](const std::string&) {
         return personas->Get(bg, "per_ilk").has_value() ||
                personas->Get(bg, "per_ikinci").has_value();
       },
       Doc().Str("name", "Geri gelmeyen profil")},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    db.proxy.HoldNext("insert", k.collection);
    auto first = k.create(false);
    ASSERT_FALSE(first) << "answered before its insert landed";
    // Unknown, or (where the service above settles it) without its reply.
    EXPECT_TRUE(errors::Is(first.error(), storage::ErrUnavailable)) << first.error().Message();
    auto again = k.create(true);
    ASSERT_TRUE(again) << again.error().Message();
    Error deleted = k.remove(*again);
    ASSERT_FALSE(deleted) << deleted.Message();
    EXPECT_FALSE(k.served(*again));

    ASSERT_TRUE(db.proxy.Deliver()) << "the held insert was not carried out";
    EXPECT_FALSE(k.served(*again)) << "served after its delete was told done";
    EXPECT_EQ(db.proxied->Coll(k.collection).Count(bg, k.record), 0);
    EXPECT_TRUE(Eventually([&] {
      return db.direct->Coll(k.collection).Count(bg, k.record) == 0;
    })) << "the late copy stays stored";
    EXPECT_FALSE(k.served(*again));
  }
  EXPECT_FALSE(flows->Close(bg));
}

// What a tombstone leaves out, as the database reads it: the late copy it covers, whichever
// the read, and nothing else.
TEST(LateCopies, ReadsLeaveOutWhatATombstoneCovers) {
  auto db = FreshDB();
  auto messages = db->Coll("messages");
  const Doc late = Doc().Str("_id", "m1").Str("conversationId", "c1").Str("content", "geç");
  const Doc other = Doc().Str("_id", "m2").Str("conversationId", "c2").Str("content", "başka");
  ASSERT_FALSE(messages.InsertOne(bg, late));
  ASSERT_FALSE(messages.InsertOne(bg, other));
  storage::LateWrites lw(10s);
  lw.MayLand("messages", {late.Read(), other.Read()});
  ASSERT_FALSE(lw.Deleted("messages", Doc().Str("conversationId", "c1")).empty());
  for (const Doc& asked : {Doc(), Doc().Str("_id", "m1"), Doc().Str("conversationId", "c1")}) {
    const auto hidden = lw.Hidden("messages", asked);
    ASSERT_FALSE(hidden.empty()) << asked.DebugJSON();
    Doc all = Doc::Array();
    all.Push(asked);
    for (const auto& h : hidden) all.Push(*h);
    auto found = messages.Find(bg, Doc().Arr("$and", all), {});
    ASSERT_TRUE(found);
    for (const Doc& d : *found) EXPECT_NE(d.Read().Str("_id"), "m1") << asked.DebugJSON();
  }
  const auto due = lw.Due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(messages.Count(bg, Doc().Arr("$nor", Doc::Array().Push(due[0].filter))), 1);
  auto removed = messages.DeleteMany(bg, due[0].filter);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->deleted, 1);
  EXPECT_EQ(messages.Count(bg, Doc().Str("_id", "m2")), 1);
}

// A record whose late copy landed after its delete is left out by every read and update of its
// collection, whatever command makes it, while the copy is still stored: the sweeper's removals
// are slowed down meanwhile.
TEST(LateCopies, NoReadNorUpdateReachesALateCopy) {
  FaultyDB db(kStoreTimeout);
  const storage::Collection records = db.proxied->Coll("records");
  const Doc record = Doc().Str("_id", "r1").Str("userId", "u1").Str("name", "geç gelen");
  db.proxy.HoldNext("insert", "records");
  ASSERT_TRUE(storage::MayLand(records.InsertOne(bg, record)));
  ASSERT_FALSE(records.InsertOne(bg, record));
  auto gone = records.Delete(bg, Doc().Str("_id", "r1").Str("userId", "u1"), {});
  ASSERT_TRUE(gone) << gone.error().Message();
  ASSERT_EQ(gone->deleted, 1);
  db.proxy.Delay("delete", 5s, "records");
  ASSERT_TRUE(db.proxy.Deliver());
  ASSERT_EQ(db.direct->Coll("records").Count(bg, Doc()), 1) << "the late copy landed";

  const Doc mine = Doc().Str("userId", "u1");
  const Doc byID = Doc().Str("_id", "r1");
  const Doc set = Doc().Sub("$set", Doc().Str("name", "dokunulmuş"));
  struct Case {
    std::string name;
    std::function<bool()> reaches;
  };
  auto aggregate = [&](const Doc& first) {
    auto r = records.Aggregate(bg, Doc::Array().Push(first));
    EXPECT_TRUE(r) << r.error().Message();
    return r && !r->empty();
  };
  const Case cases[] = {
      {"find", [&] { return !records.Find(bg, mine, {})->empty(); }},
      {"find by id", [&] { return records.FindOne(bg, byID)->has_value(); }},
      {"find everything", [&] { return !records.Find(bg, Doc(), {})->empty(); }},
      {"count", [&] { return *records.Count(bg, mine) > 0; }},
      {"find and modify", [&] { return records.FindOneAndUpdate(bg, byID, set, true)->has_value(); }},
      {"update one", [&] { return records.UpdateOne(bg, byID, set)->matched > 0; }},
      {"update many", [&] { return records.UpdateMany(bg, mine, set)->matched > 0; }},
      {"replace", [&] { return records.ReplaceOne(bg, byID, record)->matched > 0; }},
      {"aggregate with a match", [&] { return aggregate(Doc().Sub("$match", mine)); }},
      {"aggregate by group", [&] {
         return aggregate(Doc().Sub("$group", Doc().Str("_id", "$userId")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.reaches());
  }
  auto stored = db.direct->Coll("records").FindOne(bg, byID);
  ASSERT_TRUE(stored && *stored) << "the copy was gone before the reads: they proved nothing";
  EXPECT_EQ((*stored)->Read().Str("name"), "geç gelen") << "an update reached it";
  db.proxy.Delay("delete", 0ms);
  EXPECT_TRUE(Eventually([&] { return db.direct->Coll("records").Count(bg, Doc()) == 0; }));
}

// A question whose insert was held, sent again and deleted by its recipient: once its late copy
// lands it is neither marked read nor answered, as opening it finds nothing.
TEST(LateCopies, AQuestionDeletedWhileItsHeldInsertLandsIsNeverReadNorAnswered) {
  FaultyDB db(kStoreTimeout);
  auto notes = std::make_shared<NotifyRepo>(db.proxied->Coll("notifications"));
  const nt::Message question = questionOf("nt_silinen_soru", "Yarın gelecek misin?");
  db.proxy.HoldNext("insert", "notifications");
  ASSERT_FALSE(notes->Create(bg, question));
  auto again = notes->Create(bg, question);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_FALSE(notes->Delete(bg, "u2", question.ID));
  // The sweeper's removals are slowed down, so the late copy is still stored when asked for.
  db.proxy.Delay("delete", 5s, "notifications");
  ASSERT_TRUE(db.proxy.Deliver());
  const storage::Collection stored = db.direct->Coll("notifications");
  ASSERT_EQ(stored.Count(bg, Doc().Str("_id", question.ID)), 1) << "the late copy landed";

  auto read = notes->MarkRead(bg, "u2", question.ID, At(1'700'000'100'000));
  EXPECT_FALSE(read) << "marked read";
  if (!read) {
    EXPECT_TRUE(errors::Is(read.error(), nt::ErrNotFound)) << read.error().Message();
  }
  auto answered = notes->Answer(bg, "u2", question.ID, "Evet", "Ayşe", At(1'700'000'200'000));
  EXPECT_FALSE(answered) << "answered";
  if (!answered) {
    EXPECT_TRUE(errors::Is(answered.error(), nt::ErrNotFound)) << answered.error().Message();
  }
  EXPECT_FALSE(notes->Get(bg, question.ID));
  EXPECT_EQ(stored.Count(bg, Doc().Str("kind", nt::kKindAnswer)), 0);
  EXPECT_EQ(stored.Count(bg, Doc().Sub("readAt", Doc().Bool("$exists", true))), 0);
  EXPECT_EQ(stored.Count(bg, Doc().Sub("answeredAt", Doc().Bool("$exists", true))), 0);
  db.proxy.Delay("delete", 0ms);
  EXPECT_TRUE(Eventually([&] { return stored.Count(bg, Doc()) == 0; }));
}

// A create held for longer than a database was once thought to carry a write (25 s), answered
// unknown, sent again and deleted: its copy, landing that late, is still taken out and never
// served.
TEST(LateCopies, ACreateHeldLongStaysDeletedOnceItLands) {
  FaultyDB db(kStoreTimeout);
  auto flows = wf::NewService(NewWorkflowRepo(*db.proxied),
                              wf::Options{.Logger = log::NewCaptureLogger().logger}, {});
  wf::Workflow w;
  w.Name = "Uzun tutulan akış";
  w.Nodes = {{"in", "input", "", nullptr, {0, 0}}, {"out", "output", "", nullptr, {200, 0}}};
  w.Edges = {{"e1", "in", "out", ""}};
  const auto sent = std::chrono::steady_clock::now();
  db.proxy.HoldNext("insert", "workflows");
  ASSERT_FALSE(flows->Create(bg, "u1", w));
  auto again = flows->Create(bg, "u1", w);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_FALSE(flows->Delete(bg, "u1", again->ID));
  std::this_thread::sleep_until(sent + 25s);
  ASSERT_TRUE(db.proxy.Deliver());
  EXPECT_FALSE(flows->Get(bg, "u1", again->ID)) << "served after its delete was told done";
  EXPECT_TRUE(Eventually([&] {
    return db.direct->Coll("workflows").Count(bg, Doc().Str("name", w.Name)) == 0;
  })) << "the late copy stays stored";
  EXPECT_FALSE(flows->Get(bg, "u1", again->ID));
  EXPECT_FALSE(flows->Close(bg));
}

// The server killed right after a delete told done, and started again: a held write that lands
// after the start (a create's first send, a message under its deleted conversation) is taken out
// and never served, as without the restart.
TEST(LateCopies, ADeleteStaysFinalAcrossARestart) {
  FaultyDB db(kStoreTimeout);
  struct Case {
    std::string name;
    std::string collection;
    // Holds a write, deletes what it belongs to; what it leaves stored once it lands.
    std::function<Doc(conversation::Service&)> hold;
  };
  const Case cases[] = {
      {"a create sent again and deleted", "conversations",
       [&](conversation::Service& svc) {
         db.proxy.HoldNext("insert", "conversations");
         EXPECT_FALSE(svc.Create(bg, "u1", "Yeniden başlatılan"));
         auto again = svc.Create(bg, "u1", "Yeniden başlatılan");
         EXPECT_TRUE(again);
         if (!again) return Doc();
         EXPECT_FALSE(svc.Delete(bg, "u1", again->ID));
         return Doc().Str("_id", again->ID);
       }},
      {"a message under its deleted conversation", "messages",
       [&](conversation::Service& svc) {
         auto c = svc.Create(bg, "u1");
         EXPECT_TRUE(c);
         if (!c) return Doc();
         db.proxy.HoldNext("insert", "messages");
         EXPECT_TRUE(svc.AddUserMessage(bg, "u1", c->ID, "yolda kalan").Err);
         EXPECT_FALSE(svc.Delete(bg, "u1", c->ID));
         return Doc().Str("conversationId", c->ID);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto before = storage::Connect(bg, db.proxy.URI(), db.direct->Name(), kStoreTimeout,
                                   kStoreTimeout);
    ASSERT_TRUE(before);
    Doc left;
    {
      auto svc = conversation::NewService(New(**before));
      left = k.hold(*svc);
    }
    ASSERT_FALSE(bson_empty(left.Get()));
    ASSERT_FALSE((*before)->Close(bg));

    auto after = storage::Connect(bg, db.proxy.URI(), db.direct->Name(), kStoreTimeout,
                                  kStoreTimeout);
    ASSERT_TRUE(after) << after.error().Message();
    auto svc = conversation::NewService(New(**after));
    ASSERT_TRUE(db.proxy.Deliver()) << "the held insert was not carried out";
    EXPECT_EQ((*after)->Coll(k.collection).Count(bg, left), 0) << "served after the restart";
    EXPECT_TRUE(Eventually([&] { return db.direct->Coll(k.collection).Count(bg, left) == 0; }))
        << "the late copy stays stored";
  }
}

// A record created again under the id a delete told done covers stands, after a restart too:
// what the delete kept with the records no longer covers that id.
TEST(LateCopies, ARecordCreatedAgainAfterTheDeleteStandsAcrossARestart) {
  FaultyDB db(kStoreTimeout);
  const nt::Message question = questionOf("nt_yeniden_sorulan", "Yarın da gelir misin?");
  {
    auto notes = std::make_shared<NotifyRepo>(db.proxied->Coll("notifications"));
    db.proxy.HoldNext("insert", "notifications");
    ASSERT_FALSE(notes->Create(bg, question));
    ASSERT_TRUE(notes->Create(bg, question));
    ASSERT_FALSE(notes->Delete(bg, "u2", question.ID));
    ASSERT_EQ(db.direct->Coll(std::string(storage::kTombstones)).Count(bg, Doc()), 1);
    auto again = notes->Create(bg, question);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(db.direct->Coll(std::string(storage::kTombstones)).Count(bg, Doc()), 0);
  }
  ASSERT_FALSE(db.proxied->Close(bg));
  auto after = storage::Connect(bg, db.proxy.URI(), db.direct->Name(), kStoreTimeout,
                                kStoreTimeout);
  ASSERT_TRUE(after) << after.error().Message();
  NotifyRepo notes((*after)->Coll("notifications"));
  (void)db.proxy.Deliver();  // the held copy finds the id taken
  EXPECT_TRUE(notes.Get(bg, question.ID)) << "the record created again is left out";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(db.direct->Coll("notifications").Count(bg, Doc().Str("_id", question.ID)), 1)
      << "the record created again was taken out";
}

// A chat message whose insert is held past its answer while its owner deletes the conversation:
// the delete is told done once the message's write is told unknown, and the message, landing
// after it, is taken out: nothing is left under the deleted conversation, whether the delete
// found other messages to remove or none.
TEST(LateCopies, AMessageHeldWhileItsConversationIsDeletedLeavesNothing) {
  FaultyDB db(kStoreTimeout);
  auto svc = conversation::NewService(New(*db.proxied));
  for (int earlier : {0, 1}) {
    SCOPED_TRACE(std::to_string(earlier) + " earlier messages");
    auto c = svc->Create(bg, "u1");
    ASSERT_TRUE(c) << c.error().Message();
    if (earlier > 0) {
      ASSERT_FALSE(svc->AddUserMessage(bg, "u1", c->ID, "ilk mesaj").Err);
    }

    db.proxy.HoldNext("insert", "messages");
    conversation::UserMessageResult held = svc->AddUserMessage(bg, "u1", c->ID, "yolda kalan");
    ASSERT_TRUE(held.Err);
    EXPECT_TRUE(errors::Is(held.Err, storage::ErrUnavailable)) << held.Err.Message();
    Error deleted = svc->Delete(bg, "u1", c->ID);
    ASSERT_FALSE(deleted) << deleted.Message();

    ASSERT_TRUE(db.proxy.Deliver());
    const Doc under = Doc().Str("conversationId", c->ID);
    EXPECT_TRUE(Eventually([&] { return db.direct->Coll("messages").Count(bg, under) == 0; }))
        << "the late message stays under the deleted conversation";
    EXPECT_TRUE(errors::Is(svc->Delete(bg, "u1", c->ID), conversation::ErrNotFound));
  }
}

// The sweep at start: messages whose conversation, chunks whose document and runs whose workflow
// are gone are removed; those whose parent is there stay, and so do records that name none.
TEST(LateCopies, TheStartSweepRemovesChildrenWhoseParentIsGone) {
  auto db = FreshDB();
  const Orphans cases[] = {
      {db->Coll("messages"), "conversationId", db->Coll("conversations"), "mesajlar", "konuşmalar"},
      {db->Coll("knowledge_chunks"), "documentId", db->Coll("knowledge_documents"), "parçalar",
       "belgeler"},
      {db->Coll("workflow_executions"), "workflowId", db->Coll("workflows"), "yürütmeler",
       "akışlar"}};
  for (const Orphans& k : cases) {
    SCOPED_TRACE(k.children.Name());
    const storage::Collection& children = k.children;
    const storage::Collection& parents = k.parents;
    ASSERT_FALSE(parents.InsertOne(bg, Doc().Str("_id", "kalan").Str("userId", "u1")));
    for (const auto& [child, parent] :
         std::vector<std::pair<std::string, std::string>>{
             {"c1", "kalan"}, {"c2", "kalan"}, {"c3", "silinen"}, {"c4", "silinen"},
             {"c5", "baska-silinen"}}) {
      ASSERT_FALSE(children.InsertOne(bg, Doc().Str("_id", child).Str(k.field, parent)));
    }
    ASSERT_FALSE(children.InsertOne(bg, Doc().Str("_id", "c6")));  // names no parent

    auto removed = RemoveOrphans(bg, k);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(*removed, 3);
    EXPECT_EQ(children.Count(bg, Doc()), 3);
    EXPECT_EQ(children.Count(bg, Doc().Str(k.field, "kalan")), 2);
    EXPECT_EQ(children.Count(bg, Doc().Str("_id", "c6")), 1);
    auto again = RemoveOrphans(bg, k);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
  }
}

}  // namespace
}  // namespace kuvo::mongostore
