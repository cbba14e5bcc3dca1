// A request's write whose reply is lost is settled within the store's time-out: read back while
// the database answers, told unknown once that time is up, never held past it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/conversation/service.hpp"
#include "internal/knowledge/service.hpp"
#include "internal/memory/service.hpp"
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/knowledge_repo.hpp"
#include "internal/mongostore/memories.hpp"
#include "internal/mongostore/mongostore.hpp"
#include "internal/mongostore/notifications.hpp"
#include "internal/mongostore/skills.hpp"
#include "internal/mongostore/tools.hpp"
#include "internal/mongostore/workflows.hpp"
#include "internal/notify/notify.hpp"
#include "internal/skill/service.hpp"
#include "internal/storage/readback.hpp"
#include "internal/workflow/service.hpp"
#include "testing/eventually.hpp"

namespace kuvo::mongostore {
namespace {

using namespace std::chrono_literals;

const Context bg = Context::Background();
const timefmt::Time kNow = At(1700000000000);

// The store's time-out of the database seen through the proxy: small, so that a stall shows.
constexpr std::chrono::milliseconds kStoreTimeout = 2s;

// One REST write of a store: its collection, the write itself through the proxied database, and
// how many records it leaves there.
struct write {
  std::string name;
  std::string collection;
  std::function<Error(FaultyDB&)> run;
  int records = 1;
};

Error upload(FaultyDB& db) {
  auto svc = knowledge::NewService(
      NewKnowledgeRepo(*db.proxied), nullptr,
      knowledge::Options{.Logger = log::NewCaptureLogger().logger, .StoreTimeout = kStoreTimeout});
  auto doc = svc->Ingest(bg, {.UserID = "u1", .Text = "Kargo iade süresi otuz gündür."});
  (void)svc->Close(bg);
  return doc ? Error() : doc.error();
}

Error remember(FaultyDB& db) {
  auto svc = memory::NewService(
      std::make_shared<MemoryRepo>(db.proxied->Coll("memories")), nullptr,
      memory::Options{.Logger = log::NewCaptureLogger().logger, .StoreTimeout = kStoreTimeout});
  auto added = svc->Add(bg, {.UserID = "u1", .Content = "Kullanıcı kahveyi şekersiz içer."});
  (void)svc->Close(bg);
  return added ? Error() : added.error();
}

// A message alice sent bob an hour ago, unread; a question is still open.
notify::Message fromAlice(std::string id, std::string_view kind, std::string text) {
  notify::Message m;
  m.ID = std::move(id);
  m.FromUserID = "alice";
  m.ToUserID = "bob";
  m.Kind = std::string(kind);
  m.Text = std::move(text);
  m.CreatedAt = kNow - 1h;
  if (kind == notify::kKindQuestion) m.ExpiresAt = m.CreatedAt + notify::kQuestionLifetime;
  return m;
}

Error answer(FaultyDB& db) {
  if (auto made = NotifyRepo(db.direct->Coll("notifications"))
                      .Create(bg, fromAlice("nt_q", notify::kKindQuestion, "bir soru"));
      !made) {
    return made.error();
  }
  auto answered =
      NotifyRepo(db.proxied->Coll("notifications")).Answer(bg, "bob", "nt_q", "evet", "Bob", kNow);
  return answered ? Error() : answered.error();
}

// The notification service over the proxied database, bounded as the server's is.
std::shared_ptr<notify::Service> notifications(FaultyDB& db) {
  auto svc = notify::NewService(std::make_shared<NotifyRepo>(db.proxied->Coll("notifications")),
                                nullptr, nullptr, nullptr, notify::Limits{},
                                log::NewCaptureLogger().logger);
  svc->SetStoreOutage({kStoreTimeout, storage::ErrUnavailable});
  return svc;
}

notify::SendRequest toBob(std::string text) {
  return {.FromUserID = "alice", .ToUserID = "bob", .Text = std::move(text)};
}

// A notification alice sends bob, as notify.send does.
Error sendNotification(FaultyDB& db) {
  auto sent = notifications(db)->Send(bg, toBob("Toplantı saat üçte."));
  return sent ? Error() : sent.error();
}

// A question alice asks bob, as notify.ask does.
Error askQuestion(FaultyDB& db) {
  notify::SendRequest req = toBob("Yarın gelir misin?");
  req.Options = {{"Evet", ""}, {"Hayır", ""}};
  auto asked = notifications(db)->Ask(bg, req);
  return asked ? Error() : asked.error();
}

Error newWorkflow(FaultyDB& db) {
  auto svc = workflow::NewService(NewWorkflowRepo(*db.proxied),
                                  workflow::Options{.Logger = log::NewCaptureLogger().logger}, {});
  workflow::Workflow w;
  w.Name = "Haftalık rapor";
  w.Nodes = {{"in", "input", "", nullptr, {0, 0}}, {"out", "output", "", nullptr, {200, 0}}};
  w.Edges = {{"e1", "in", "out", ""}};
  auto made = svc->Create(bg, "u1", w);
  (void)svc->Close(bg);
  return made ? Error() : made.error();
}

Error newConversation(FaultyDB& db) {
  conversation::Service svc(New(*db.proxied));
  auto made = svc.Create(bg, "u1", "Tatil planı");
  return made ? Error() : made.error();
}

const write kWrites[] = {
    {"knowledge upload", "knowledge_documents", upload},
    {"memory", "memories", remember},
    {"notification answer", "notifications", answer, 2},  // the question and its answer
    {"notification send", "notifications", sendNotification},
    {"question", "notifications", askQuestion},
    {"workflow", "workflows", newWorkflow},
    {"conversation", "conversations", newConversation},
};

// The memory service over the proxied database, with one memory of u1 stored through it.
struct StoredMemory {
  explicit StoredMemory(FaultyDB& db)
      : svc(memory::NewService(std::make_shared<MemoryRepo>(db.proxied->Coll("memories")), nullptr,
                               memory::Options{.Logger = log::NewCaptureLogger().logger,
                                               .StoreTimeout = kStoreTimeout})) {
    auto added = svc->Add(bg, {.UserID = "u1", .Content = "Kullanıcı çayı şekersiz içer."});
    EXPECT_TRUE(added) << added.error().Message();
    if (added) id = added->Memory.ID;
  }
  ~StoredMemory() { (void)svc->Close(bg); }
  Error Edit() {
    auto changed = svc->Update(bg, {.UserID = "u1", .ID = id, .Content = std::string(kEdited)});
    return changed ? Error() : changed.error();
  }
  // The content the memory has in the database.
  std::string Stored(FaultyDB& db) const {
    auto got = MemoryRepo(db.direct->Coll("memories")).Get(bg, "u1", id);
    return got ? got->Content : got.error().Message();
  }
  static constexpr std::string_view kEdited = "Kullanıcı kahveyi sütlü içer.";
  std::shared_ptr<memory::Service> svc;
  std::string id;
};

// The insert lands, its reply is lost and the database stops answering: the request, which has
// no deadline of its own, is told unknown (503) within the store's time-out of its start, not
// after a read-back of its own time.
TEST(SettleWithinTheStoreTimeout, AWriteLostInAStallIsToldUnknownInTime) {
  for (const write& w : kWrites) {
    SCOPED_TRACE(w.name);
    FaultyDB db(kStoreTimeout);
    db.proxy.LoseReplies("insert", 1, w.collection, 0, /*stall_after=*/true);
    const auto started = std::chrono::steady_clock::now();
    Error err = w.run(db);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(err);
    EXPECT_EQ(db.proxy.Lost(), 1);
    EXPECT_TRUE(errors::Is(err, storage::ErrOutcomeUnknown)) << err.Message();
    // Wide: the bound is the store's time-out, against the ten seconds and more a read-back of
    // its own took.
    EXPECT_LT(took, 2 * kStoreTimeout);
    db.proxy.Stall(false);
  }
}

// The same, but the database answers again soon after: the write is read back and told saved.
TEST(SettleWithinTheStoreTimeout, AWriteLostInAShortStallIsReadBackAndSaved) {
  for (const write& w : kWrites) {
    SCOPED_TRACE(w.name);
    FaultyDB db(kStoreTimeout);
    db.proxy.LoseReplies("insert", 1, w.collection, 0, /*stall_after=*/true);
    std::jthread heal([&](std::stop_token stop) {
      while (!stop.stop_requested() && db.proxy.Lost() == 0) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);
      db.proxy.Stall(false);
    });
    Error err = w.run(db);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(db.proxy.Lost(), 1);
    auto kept = db.direct->Coll(w.collection).Count(bg, storage::Doc());
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(*kept, w.records);
  }
}

// A create whose reply is lost is read back and told saved: a client that sends it again
// whenever it is told the write failed sends it once, and one record is kept.
TEST(SettleWithinTheStoreTimeout, ACreateWhoseReplyIsLostIsToldSavedAndKeptOnce) {
  for (const write& w : kWrites) {
    SCOPED_TRACE(w.name);
    FaultyDB db(kStoreTimeout);
    db.proxy.LoseReplies("insert", 1, w.collection);
    int sent = 0;
    Error err;
    do {
      err = w.run(db);
      ++sent;
    } while (err && errors::Is(err, storage::ErrUnavailable) && sent < 3);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(db.proxy.Lost(), 1);
    auto kept = db.direct->Coll(w.collection).Count(bg, storage::Doc());
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(*kept, w.records);
  }
}

// An edit of a memory whose reply is lost is read back and told saved.
TEST(SettleWithinTheStoreTimeout, AMemoryEditWhoseReplyIsLostIsToldSaved) {
  FaultyDB db(kStoreTimeout);
  StoredMemory m(db);
  db.proxy.LoseReplies("update", 1, "memories");
  Error err = m.Edit();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(db.proxy.Lost(), 1);
  EXPECT_EQ(m.Stored(db), StoredMemory::kEdited);
}

// A write held on its way past the driver's wait for its reply, then carried out: the read-back
// that finds nothing yet does not tell it failed. Found before the request's time is up it is
// saved; otherwise its outcome is unknown.
TEST(SettleWithinTheStoreTimeout, AWriteHeldPastTheReplyWaitIsNotToldFailed) {
  struct held {
    std::string name;
    std::string command;
    std::string collection;
    std::function<Error(FaultyDB&)> run;
    std::function<bool(FaultyDB&)> landed;
  };
  std::unique_ptr<StoredMemory> edited;
  auto count = [](const std::string& collection, int want = 1) {
    return [collection, want](FaultyDB& db) {
      auto n = db.direct->Coll(collection).Count(bg, storage::Doc());
      return n && *n == want;
    };
  };
  const held cases[] = {
      {"memory", "insert", "memories", remember, count("memories")},
      {"workflow", "insert", "workflows", newWorkflow, count("workflows")},
      {"conversation", "insert", "conversations", newConversation, count("conversations")},
      {"notification send", "insert", "notifications", sendNotification, count("notifications")},
      {"question", "insert", "notifications", askQuestion, count("notifications")},
      // The question and its answer; the question stays answered.
      {"notification answer", "insert", "notifications", answer, [&](FaultyDB& db) {
         auto open = db.direct->Coll("notifications")
                         .Count(bg, std::move(storage::Doc().Str("_id", "nt_q").Sub(
                                        "answeredAt", storage::Doc().Bool("$exists", true))));
         return count("notifications", 2)(db) && open && *open == 1;
       }},
      {"memory edit", "update", "memories",
       [&](FaultyDB& db) {
         edited = std::make_unique<StoredMemory>(db);
         db.proxy.Delay("update", 1500ms, "memories");
         return edited->Edit();
       },
       [&](FaultyDB& db) { return edited->Stored(db) == StoredMemory::kEdited; }},
  };
  for (const held& h : cases) {
    SCOPED_TRACE(h.name);
    FaultyDB db(kStoreTimeout);
    // The driver waits 1 s for a reply, half the store's time-out.
    if (h.command == "insert") db.proxy.Delay(h.command, 1500ms, h.collection);
    Error err = h.run(db);
    EXPECT_TRUE(!err || errors::Is(err, storage::ErrOutcomeUnknown)) << err.Message();
    EXPECT_TRUE(::kuvo::testing::Eventually([&] { return h.landed(db); }));
    db.proxy.Delay(h.command, 0ms);
    edited.reset();
  }
}

// A notification or question whose insert the network holds is answered unknown; sent again by
// the same sender with the same body it is kept once, whether the first lands before the second
// (which finds it and answers it as sent, counting it against neither the hourly quota nor the
// receiver's open questions) or after (the first then fails on the taken id). Another text, or
// another sender, is a new one.
TEST(SettleWithinTheStoreTimeout, ASendSentAgainAfterAnUnknownAnswerIsKeptOnce) {
  struct Kind {
    std::string name;
    bool question;
  };
  for (const Kind& k : {Kind{"notification send", false}, Kind{"question", true}}) {
    SCOPED_TRACE(k.name);
    FaultyDB db(kStoreTimeout);
    NotifyRepo check(db.direct->Coll("notifications"));
    // bob has nine open questions of others: one more is his last.
    if (k.question) {
      for (int i = 0; i < 9; ++i) {
        notify::Message q;
        q.ID = "nt_other" + std::to_string(i);
        q.FromUserID = "carol";
        q.ToUserID = "bob";
        q.Kind = std::string(notify::kKindQuestion);
        q.Text = "başka bir soru";
        q.CreatedAt = kNow;
        q.ExpiresAt = timefmt::System().Now() + 1h;
        ASSERT_TRUE(check.Create(bg, q));
      }
    }
    // One limit of 20 sends an hour and 10 open questions, as the server's.
    auto svc = notify::NewService(std::make_shared<NotifyRepo>(db.proxied->Coll("notifications")),
                                  nullptr, nullptr, nullptr, notify::Limits{20, 10, 10},
                                  log::NewCaptureLogger().logger);
    svc->SetStoreOutage({kStoreTimeout, storage::ErrUnavailable});
    auto send = [&](const std::string& from, const std::string& text) {
      notify::SendRequest req{.FromUserID = from, .ToUserID = "bob", .Text = text};
      if (!k.question) return svc->Send(bg, req);
      req.Options = {{"Evet", ""}, {"Hayır", ""}};
      return svc->Ask(bg, req);
    };
    // The first send of `text`, its insert held on its way: answered unknown.
    auto held = [&](const std::string& text) {
      db.proxy.HoldNext("insert", "notifications");
      auto r = send("alice", text);
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), storage::ErrOutcomeUnknown)) << r.error().Message();
    };
    // The ids of what `from` sent with the text (the answers to it aside).
    auto kept = [&](const std::string& from, const std::string& text) {
      std::vector<std::string> ids;
      auto page = check.List(bg, from, {.Box = "sent", .Limit = 100});
      EXPECT_TRUE(page) << page.error().Message();
      if (!page) return ids;
      for (const auto& m : page->Messages) {
        if (m.Text == text && m.Kind != notify::kKindAnswer) ids.push_back(m.ID);
      }
      return ids;
    };

    // The first lands before the second is sent: bob's last open question is this one.
    const std::string before = "Cuma günü toplantı var mı?";
    held(before);
    ASSERT_TRUE(db.proxy.Deliver());
    auto again = send("alice", before);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(kept("alice", before), std::vector<std::string>{again->ID});
    if (k.question) {
      EXPECT_EQ(check.CountPending(bg, "bob").value_or(-1), 10);
      // Later questions to bob wait for his answers.
      ASSERT_TRUE(check.Answer(bg, "bob", again->ID, "Evet", "Bob", timefmt::System().Now()));
    }

    // The second lands first; the first, delivered late, is refused.
    const std::string after = "Cumartesi toplantı var mı?";
    held(after);
    again = send("alice", after);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(db.proxy.Deliver()) << "the late first took no record";
    EXPECT_EQ(kept("alice", after), std::vector<std::string>{again->ID});
    if (k.question) {
      EXPECT_EQ(check.CountPending(bg, "bob").value_or(-1), 10);
      ASSERT_TRUE(check.Answer(bg, "bob", again->ID, "Evet", "Bob", timefmt::System().Now()));
    }

    // Another text of the same sender, and the same text of another sender, are new ones.
    const std::string text = "Pazar toplantı var mı?";
    held(text);
    auto other = send("alice", text + " Öğlen.");
    ASSERT_TRUE(other) << other.error().Message();
    if (k.question) {
      ASSERT_TRUE(check.Answer(bg, "bob", other->ID, "Evet", "Bob", timefmt::System().Now()));
    }
    auto theirs = send("dave", text);
    ASSERT_TRUE(theirs) << theirs.error().Message();
    EXPECT_TRUE(db.proxy.Deliver());
    EXPECT_EQ(kept("alice", text).size(), 1u);
    EXPECT_EQ(kept("alice", text + " Öğlen."), std::vector<std::string>{other->ID});
    EXPECT_EQ(kept("dave", text), std::vector<std::string>{theirs->ID});
  }
}

// A change of a stored record (or a new record beside the requests' creates above) through the
// proxied database: what the database holds before it, the change itself, and whether the
// database, read directly, shows it done.
struct change {
  std::string name;
  std::string command;
  std::string collection;
  std::function<void(FaultyDB&)> before;
  std::function<Error(FaultyDB&)> run;
  std::function<bool(FaultyDB&)> shows;
};

persona::Profile profile(std::string name, timefmt::Time at) {
  persona::Profile p;
  p.ID = "per1";
  p.Name = std::move(name);
  p.Instructions = "Kısa yaz.";
  p.CreatedAt = kNow;
  p.UpdatedAt = at;
  return p;
}

tool::Tool catalogueTool(std::string description, timefmt::Time at) {
  tool::Tool t;
  t.ID = "tool1";
  t.Name = "hava.durumu";
  t.Description = std::move(description);
  t.Version = "1.0.0";
  t.Status = tool::kStatusEnabled;
  t.Kind = tool::kKindCustom;
  t.Risk = tool::kRiskLow;
  t.CreatedAt = kNow;
  t.UpdatedAt = at;
  return t;
}

skill::Skill catalogueSkill(std::string description, timefmt::Time at) {
  skill::Skill s;
  s.ID = "skill1";
  s.Name = "ozet";
  s.Description = std::move(description);
  s.Version = "1.0.0";
  s.Status = std::string(skill::kDraft);
  s.ExecutorType = "prompt";
  s.CreatedAt = kNow;
  s.UpdatedAt = at;
  return s;
}

workflow::Workflow flow(std::string name, timefmt::Time at) {
  workflow::Workflow w;
  w.ID = "wf1";
  w.UserID = "u1";
  w.Name = std::move(name);
  w.Nodes = {{"in", "input", "", nullptr, {0, 0}}, {"out", "output", "", nullptr, {200, 0}}};
  w.Edges = {{"e1", "in", "out", ""}};
  w.CreatedAt = kNow;
  w.UpdatedAt = at;
  return w;
}

workflow::Execution run(std::string_view status) {
  workflow::Execution e;
  e.ID = "exec1";
  e.UserID = "u1";
  e.WorkflowID = "wf1";
  e.WorkflowName = "Haftalık rapor";
  e.Status = std::string(status);
  e.StartedAt = kNow;
  return e;
}

memory::Memory fact(std::string id, std::string content) {
  memory::Memory m;
  m.ID = std::move(id);
  m.UserID = "u1";
  m.Kind = memory::KindLongTerm;
  m.Origin = memory::OriginUser;
  m.Content = std::move(content);
  m.Hash = memory::HashOf(m.Content);
  m.CreatedAt = m.UpdatedAt = kNow;
  return m;
}

// A message of c1 holding the pending form cfm1.
conversation::Message withForm() {
  conversation::Message m;
  m.ID = "msg1";
  m.ConversationID = "c1";
  m.Role = std::string(conversation::kRoleAssistant);
  m.Content = "Onayınızı bekliyorum.";
  conversation::ToolConfirm form;
  form.ConfirmID = "cfm1";
  form.Tool = "biz.add";
  form.State = std::string(conversation::kConfirmPending);
  m.ToolConfirms = {form};
  m.CreatedAt = kNow;
  return m;
}

void must(const Error& err) { ASSERT_FALSE(err) << err.Message(); }

// A note alice sent bob, unread.
void noteToBob(FaultyDB& db) {
  auto made = NotifyRepo(db.direct->Coll("notifications"))
                  .Create(bg, fromAlice("nt_1", notify::kKindInfo, "Toplantı saat üçte."));
  ASSERT_TRUE(made) << made.error().Message();
}

// How many records the database holds in the collection, read directly; -1 when it cannot say.
std::int64_t stored(FaultyDB& db, const std::string& collection) {
  auto n = db.direct->Coll(collection).Count(bg, storage::Doc());
  return n ? *n : -1;
}

// The replacement and the delete of the record `id` of a catalogue (tools, skills) through Repo;
// make(description, updated) gives the record.
template <class Repo, class Record>
std::vector<change> catalogueChanges(const std::string& noun, const std::string& collection,
                                     const std::string& id,
                                     Record (*make)(std::string, timefmt::Time)) {
  auto store = [=](FaultyDB& db) {
    must(Repo(db.direct->Coll(collection)).Create(bg, make("Eski.", kNow)));
  };
  return {
      {noun + " replacement", "update", collection, store,
       [=](FaultyDB& db) {
         return Repo(db.proxied->Coll(collection))
             .Update(bg, make("Yeni.", kNow + std::chrono::seconds(1)));
       },
       [=](FaultyDB& db) {
         auto r = Repo(db.direct->Coll(collection)).Get(bg, id);
         return r && r->Description == "Yeni.";
       }},
      {noun + " delete", "delete", collection, store,
       [=](FaultyDB& db) { return Repo(db.proxied->Coll(collection)).Delete(bg, id); },
       [=](FaultyDB& db) { return stored(db, collection) == 0; }},
  };
}

std::vector<change> makeChanges() {
  std::vector<change> all = {
      {"profile create", "insert", "personas", [](FaultyDB&) {},
       [](FaultyDB& db) {
         auto made = PersonaRepo(db.proxied->Coll("personas")).Create(bg, profile("Yazar", kNow));
         return made ? Error() : made.error();
       },
       [](FaultyDB& db) { return stored(db, "personas") == 1; }},
      {"profile update", "update", "personas",
       [](FaultyDB& db) {
         ASSERT_TRUE(PersonaRepo(db.direct->Coll("personas")).Create(bg, profile("Yazar", kNow)));
       },
       [](FaultyDB& db) {
         auto changed = PersonaRepo(db.proxied->Coll("personas"))
                            .Update(bg, profile("Editör", kNow + std::chrono::seconds(1)));
         return changed ? Error() : changed.error();
       },
       [](FaultyDB& db) {
         auto p = PersonaRepo(db.direct->Coll("personas")).Get(bg, "per1");
         return p && p->Name == "Editör";
       }},
      {"profile delete", "delete", "personas",
       [](FaultyDB& db) {
         ASSERT_TRUE(PersonaRepo(db.direct->Coll("personas")).Create(bg, profile("Yazar", kNow)));
       },
       [](FaultyDB& db) { return PersonaRepo(db.proxied->Coll("personas")).Delete(bg, "per1"); },
       [](FaultyDB& db) { return stored(db, "personas") == 0; }},
      {"workflow update", "update", "workflows",
       [](FaultyDB& db) { must(NewWorkflowRepo(*db.direct)->Create(bg, flow("Eski", kNow))); },
       [](FaultyDB& db) {
         return NewWorkflowRepo(*db.proxied)
             ->Update(bg, flow("Yeni", kNow + std::chrono::seconds(1)));
       },
       [](FaultyDB& db) {
         auto w = NewWorkflowRepo(*db.direct)->Get(bg, "u1", "wf1");
         return w && w->Name == "Yeni";
       }},
      {"workflow delete", "delete", "workflows",
       [](FaultyDB& db) { must(NewWorkflowRepo(*db.direct)->Create(bg, flow("Eski", kNow))); },
       [](FaultyDB& db) { return NewWorkflowRepo(*db.proxied)->Delete(bg, "u1", "wf1"); },
       [](FaultyDB& db) { return stored(db, "workflows") == 0; }},
      {"run record", "insert", "workflow_executions", [](FaultyDB&) {},
       [](FaultyDB& db) {
         return NewWorkflowRepo(*db.proxied)->CreateExecution(bg, run(workflow::kRunning));
       },
       [](FaultyDB& db) { return stored(db, "workflow_executions") == 1; }},
      {"run record update", "update", "workflow_executions",
       [](FaultyDB& db) {
         must(NewWorkflowRepo(*db.direct)->CreateExecution(bg, run(workflow::kRunning)));
       },
       [](FaultyDB& db) {
         return NewWorkflowRepo(*db.proxied)->UpdateExecution(bg, run(workflow::kSucceeded));
       },
       [](FaultyDB& db) {
         auto e = NewWorkflowRepo(*db.direct)->GetExecution(bg, "u1", "exec1");
         return e && e->Status == workflow::kSucceeded;
       }},
      {"run records of a deleted workflow", "delete", "workflow_executions",
       [](FaultyDB& db) {
         must(NewWorkflowRepo(*db.direct)->CreateExecution(bg, run(workflow::kRunning)));
       },
       [](FaultyDB& db) {
         auto n = NewWorkflowRepo(*db.proxied)->DeleteExecutionsByWorkflow(bg, "u1", "wf1");
         return n ? Error() : n.error();
       },
       [](FaultyDB& db) { return stored(db, "workflow_executions") == 0; }},
      {"conversation title", "update", "conversations",
       [](FaultyDB& db) {
         ASSERT_TRUE(conversation::Service(New(*db.direct)).Create(bg, "u1", "Eski"));
       },
       [](FaultyDB& db) {
         auto c = New(*db.direct)->ListConversations(bg, "u1", 0, 0);
         if (!c || c->empty()) return errors::New("konuşma yok");
         return New(*db.proxied)->UpdateTitle(bg, c->front().ID, "Yeni");
       },
       [](FaultyDB& db) {
         auto c = New(*db.direct)->ListConversations(bg, "u1", 0, 0);
         return c && c->size() == 1 && c->front().Title == "Yeni";
       }},
      {"conversation delete", "delete", "conversations",
       [](FaultyDB& db) {
         ASSERT_TRUE(conversation::Service(New(*db.direct)).Create(bg, "u1", "Eski"));
       },
       [](FaultyDB& db) {
         auto c = New(*db.direct)->ListConversations(bg, "u1", 0, 0);
         if (!c || c->empty()) return errors::New("konuşma yok");
         return New(*db.proxied)->DeleteConversation(bg, c->front().ID);
       },
       [](FaultyDB& db) { return stored(db, "conversations") == 0; }},
      {"tool form answer", "update", "messages",
       [](FaultyDB& db) {
         conversation::Conversation c;
         c.ID = "c1";
         c.UserID = "u1";
         c.CreatedAt = c.UpdatedAt = kNow;
         must(New(*db.direct)->CreateConversation(bg, c));
         must(New(*db.direct)->AppendMessage(bg, withForm()));
       },
       [](FaultyDB& db) {
         return New(*db.proxied)->ResolveToolConfirm(
             bg, "c1", "cfm1",
             {.State = std::string(conversation::kConfirmAnswered), .Summary = "Eklendi."});
       },
       [](FaultyDB& db) {
         auto m = New(*db.direct)->GetMessage(bg, "c1", "msg1");
         return m && m->ToolConfirms.size() == 1 &&
                m->ToolConfirms[0].State == conversation::kConfirmAnswered;
       }},
      {"memory delete", "delete", "memories",
       [](FaultyDB& db) {
         must(MemoryRepo(db.direct->Coll("memories")).Create(bg, fact("mem1", "Çay sever.")));
       },
       [](FaultyDB& db) {
         return MemoryRepo(db.proxied->Coll("memories")).Delete(bg, "u1", "mem1");
       },
       [](FaultyDB& db) { return stored(db, "memories") == 0; }},
      {"memory said again", "update", "memories",
       [](FaultyDB& db) {
         must(MemoryRepo(db.direct->Coll("memories"))
                  .Create(bg, fact("mem1", "Kullanıcı kahveyi şekersiz içer.")));
       },
       // The same fact again: the stored memory is reaffirmed, its time moved on.
       remember,
       [](FaultyDB& db) {
         auto m = MemoryRepo(db.direct->Coll("memories")).Get(bg, "u1", "mem1");
         return m && m->UpdatedAt > kNow && stored(db, "memories") == 1;
       }},
      {"every memory of an account", "delete", "memories",
       [](FaultyDB& db) {
         MemoryRepo direct(db.direct->Coll("memories"));
         must(direct.Create(bg, fact("mem1", "Çay sever.")));
         must(direct.Create(bg, fact("mem2", "Kahve sevmez.")));
       },
       [](FaultyDB& db) {
         auto n = MemoryRepo(db.proxied->Coll("memories")).DeleteAll(bg, "u1");
         if (!n) return n.error();
         // The memories it removed, counted though the delete's own count was lost.
         return *n == 2 ? Error() : errors::New("silinen: " + std::to_string(*n));
       },
       [](FaultyDB& db) { return stored(db, "memories") == 0; }},
      {"notification read mark", "findAndModify", "notifications", noteToBob,
       [](FaultyDB& db) {
         auto marked =
             NotifyRepo(db.proxied->Coll("notifications")).MarkRead(bg, "bob", "nt_1", kNow);
         if (!marked) return marked.error();
         return marked->ReadAt ? Error() : errors::New("okunmamış olarak döndü");
       },
       [](FaultyDB& db) {
         auto m = NotifyRepo(db.direct->Coll("notifications")).Get(bg, "nt_1");
         return m && m->ReadAt == kNow;
       }},
      {"notification delete", "delete", "notifications", noteToBob,
       [](FaultyDB& db) {
         return NotifyRepo(db.proxied->Coll("notifications")).Delete(bg, "bob", "nt_1");
       },
       [](FaultyDB& db) { return stored(db, "notifications") == 0; }},
      {"knowledge document delete", "delete", "knowledge_documents",
       [](FaultyDB& db) {
         auto repo = NewKnowledgeRepo(*db.direct);
         knowledge::Document d;
         d.ID = "doc1";
         d.UserID = "u1";
         d.Title = "İade";
         d.Hash = "h1";
         d.Status = knowledge::StatusReady;
         d.ChunkCount = 1;
         d.CreatedAt = d.UpdatedAt = kNow;
         must(repo->CreateDocument(bg, d));
         knowledge::Chunk c;
         c.ID = "chk1";
         c.DocumentID = "doc1";
         c.UserID = "u1";
         c.Text = "Kargo iade süresi otuz gündür.";
         must(repo->AddChunks(bg, {c}));
       },
       [](FaultyDB& db) { return NewKnowledgeRepo(*db.proxied)->DeleteDocument(bg, "doc1"); },
       [](FaultyDB& db) {
         return stored(db, "knowledge_documents") == 0 && stored(db, "knowledge_chunks") == 0;
       }},
  };
  for (auto more : {catalogueChanges<ToolRepo>("tool", "tools", "tool1", catalogueTool),
                    catalogueChanges<SkillRepo>("skill", "skills", "skill1", catalogueSkill)}) {
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

const std::vector<change>& changes() {
  static const std::vector<change> all = makeChanges();
  return all;
}

// A change whose reply is lost is read back and told saved, as the creates are: the client has
// no reason to send it again, and the database shows it.
TEST(SettleWithinTheStoreTimeout, AChangeWhoseReplyIsLostIsToldSaved) {
  for (const change& c : changes()) {
    SCOPED_TRACE(c.name);
    FaultyDB db(kStoreTimeout);
    c.before(db);
    db.proxy.LoseReplies(c.command, 1, c.collection);
    Error err = c.run(db);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(db.proxy.Lost(), 1);
    EXPECT_TRUE(c.shows(db));
  }
}

// A change carried out as the database stops answering: told unknown within the store's
// time-out of its start, never failed, and the database shows it once it answers again.
TEST(SettleWithinTheStoreTimeout, AChangeLostInAStallIsToldUnknownInTime) {
  for (const change& c : changes()) {
    SCOPED_TRACE(c.name);
    FaultyDB db(kStoreTimeout);
    c.before(db);
    db.proxy.LoseReplies(c.command, 1, c.collection, 0, /*stall_after=*/true);
    const auto started = std::chrono::steady_clock::now();
    Error err = c.run(db);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(err);
    EXPECT_EQ(db.proxy.Lost(), 1);
    EXPECT_TRUE(errors::Is(err, storage::ErrOutcomeUnknown)) << err.Message();
    EXPECT_LT(took, 2 * kStoreTimeout);
    db.proxy.Stall(false);
    EXPECT_TRUE(c.shows(db));
  }
}

// A change held on its way past the driver's wait for its reply, then carried out: found before
// the request's time is up it is saved; otherwise its outcome is unknown, never failed.
TEST(SettleWithinTheStoreTimeout, AChangeHeldPastTheReplyWaitIsNotToldFailed) {
  for (const change& c : changes()) {
    SCOPED_TRACE(c.name);
    FaultyDB db(kStoreTimeout);
    c.before(db);
    db.proxy.Delay(c.command, 1500ms, c.collection);
    Error err = c.run(db);
    EXPECT_TRUE(!err || errors::Is(err, storage::ErrOutcomeUnknown)) << err.Message();
    EXPECT_TRUE(::kuvo::testing::Eventually([&] { return c.shows(db); }));
    db.proxy.Delay(c.command, 0ms);
  }
}

// A delete of a record that was never there (another account's, or a made-up id) whose reply
// would be lost is answered as the database answers it, not found: a read-back that finds
// nothing cannot tell it from a delete that removed the record. The record of the other account
// stays.
TEST(SettleWithinTheStoreTimeout, ADeleteOfARecordNeverThereIsNotToldDone) {
  struct never_there {
    std::string name;
    std::string collection;
    std::function<void(FaultyDB&)> before;
    std::function<Error(FaultyDB&)> run;
    Error want;
    std::int64_t left = 0;  // records of the collection that stay
  };
  auto storeMemory = [](FaultyDB& db) {
    must(MemoryRepo(db.direct->Coll("memories")).Create(bg, fact("mem1", "Çay sever.")));
  };
  auto deleteMemory = [](std::string user, std::string id) {
    return [=](FaultyDB& db) {
      return MemoryRepo(db.proxied->Coll("memories")).Delete(bg, user, id);
    };
  };
  auto deleteNote = [](std::string user, std::string id) {
    return [=](FaultyDB& db) {
      return NotifyRepo(db.proxied->Coll("notifications")).Delete(bg, user, id);
    };
  };
  auto nothing = [](FaultyDB&) {};
  const never_there cases[] = {
      {"another account's memory", "memories", storeMemory, deleteMemory("u2", "mem1"),
       memory::ErrNotFound, 1},
      {"a made-up memory", "memories", storeMemory, deleteMemory("u1", "mem_yok"),
       memory::ErrNotFound, 1},
      {"another account's notification", "notifications", noteToBob, deleteNote("carol", "nt_1"),
       notify::ErrNotOwner, 1},
      {"a made-up notification", "notifications", noteToBob, deleteNote("bob", "nt_yok"),
       notify::ErrNotFound, 1},
      {"a made-up profile", "personas", nothing,
       [](FaultyDB& db) { return PersonaRepo(db.proxied->Coll("personas")).Delete(bg, "per1"); },
       persona::ErrNotFound},
      {"a made-up tool", "tools", nothing,
       [](FaultyDB& db) { return ToolRepo(db.proxied->Coll("tools")).Delete(bg, "tool1"); },
       tool::ErrNotFound},
      {"a made-up skill", "skills", nothing,
       [](FaultyDB& db) { return SkillRepo(db.proxied->Coll("skills")).Delete(bg, "skill1"); },
       skill::ErrNotFound},
      {"a made-up conversation", "conversations", nothing,
       [](FaultyDB& db) { return New(*db.proxied)->DeleteConversation(bg, "conv_yok"); },
       conversation::ErrNotFound},
      {"a made-up knowledge document", "knowledge_documents", nothing,
       [](FaultyDB& db) { return NewKnowledgeRepo(*db.proxied)->DeleteDocument(bg, "doc_yok"); },
       knowledge::ErrNotFound},
  };
  for (const never_there& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyDB db(kStoreTimeout);
    c.before(db);
    db.proxy.LoseReplies("delete", 1, c.collection);
    Error err = c.run(db);
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Message();
    EXPECT_EQ(stored(db, c.collection), c.left);
  }
}

// A skill's copy whose insert the network holds is answered unknown; asked for again by the same
// administrator it is kept once, whether the first lands before the second (which finds it and
// answers with it) or after (it then fails on the taken id). Another administrator's copy is a
// new one; the first, its name then taken by that one, can no longer land, and asked for again
// it is made anew under the next free name.
TEST(SettleWithinTheStoreTimeout, ASkillCopyAskedForAgainAfterAnUnknownAnswerIsKeptOnce) {
  FaultyDB db(kStoreTimeout);
  SkillRepo check(db.direct->Coll("skills"));
  skill::Skill source = catalogueSkill("Özetler.", kNow);
  source.ExecutorType = std::string(skill::kExecTool);
  must(check.Create(bg, source));
  skill::Service svc(std::make_shared<SkillRepo>(db.proxied->Coll("skills")), nullptr,
                     log::NewCaptureLogger().logger);
  auto copy = [&](const std::string& caller) { return svc.Duplicate(bg, "skill1", caller); };
  // The first copy asked for by "admin", its insert held on its way: answered unknown.
  auto held = [&] {
    db.proxy.HoldNext("insert", "skills");
    auto r = copy("admin");
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), storage::ErrOutcomeUnknown)) << r.error().Message();
  };
  // The names of the copies stored, by name.
  auto copies = [&] {
    std::vector<std::string> names;
    auto all = check.List(bg, {}, 0, 0);
    EXPECT_TRUE(all) << all.error().Message();
    if (!all) return names;
    for (const auto& s : *all) {
      if (s.ID != "skill1") names.push_back(s.Name);
    }
    return names;
  };

  // The first lands before the second is asked for.
  held();
  ASSERT_TRUE(db.proxy.Deliver());
  auto again = copy("admin");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Name, "ozet_copy");
  EXPECT_EQ(check.Get(bg, again->ID)->Name, "ozet_copy");
  EXPECT_EQ(copies(), (std::vector<std::string>{"ozet_copy"}));

  // The second lands first; the first, delivered late, is refused.
  held();
  again = copy("admin");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Name, "ozet_copy2");
  EXPECT_FALSE(db.proxy.Deliver()) << "the late first took no record";
  EXPECT_EQ(copies(), (std::vector<std::string>{"ozet_copy", "ozet_copy2"}));

  // Another administrator's copy takes the name the held one was given.
  held();
  auto theirs = copy("other");
  ASSERT_TRUE(theirs) << theirs.error().Message();
  EXPECT_EQ(theirs->Name, "ozet_copy3");
  EXPECT_FALSE(db.proxy.Deliver());
  again = copy("admin");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Name, "ozet_copy4");
  EXPECT_EQ(copies(),
            (std::vector<std::string>{"ozet_copy", "ozet_copy2", "ozet_copy3", "ozet_copy4"}));
}

}  // namespace
}  // namespace kuvo::mongostore
