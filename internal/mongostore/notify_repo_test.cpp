// What only the database store does: its own refusals and texts, the page size it falls back
// to, and how it behaves when the database fails between two of its commands.

#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/notifications.hpp"
#include "internal/storage/readback.hpp"

namespace kuvo::mongostore {
namespace {

namespace nt = notify;
using namespace std::chrono_literals;

const Context bg = Context::Background();
const timefmt::Time kNow = At(1700000000000);

nt::Message message(std::string id, std::string_view kind, timefmt::Time created = kNow - 1h) {
  nt::Message m;
  m.ID = std::move(id);
  m.FromUserID = "alice";
  m.ToUserID = "bob";
  m.Kind = std::string(kind);
  m.Text = "bir soru";
  m.CreatedAt = created;
  if (kind == nt::kKindQuestion) m.ExpiresAt = created + nt::kQuestionLifetime;
  return m;
}

// A question "nt_q" from alice to bob on a FaultyDB, with a store through the proxy and a store
// past it.
struct FaultyQuestion : FaultyDB {
  FaultyQuestion() { EXPECT_TRUE(check.Create(bg, message("nt_q", nt::kKindQuestion))); }
  NotifyRepo repo{proxied->Coll("notifications")};
  NotifyRepo check{direct->Coll("notifications")};
};

TEST(NotifyRepo, RefusesAMessageWithoutIdOrParties) {
  auto db = FreshDB();
  NotifyRepo repo(db->Coll("notifications"));
  for (auto change : {+[](nt::Message& m) { m.ID.clear(); },
                      +[](nt::Message& m) { m.FromUserID.clear(); },
                      +[](nt::Message& m) { m.ToUserID.clear(); }}) {
    nt::Message m = message("nt_1", nt::kKindInfo);
    change(m);
    auto r = repo.Create(bg, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "mongostore: bildirim kimligi ve taraflari gerekli");
  }
  EXPECT_EQ(db->Coll("notifications").Count(bg, storage::Doc()).value(), 0);
}

TEST(NotifyRepo, AListWithoutLimitHoldsFiftyButCountsAll) {
  auto db = FreshDB();
  NotifyRepo repo(db->Coll("notifications"));
  for (int i = 0; i < 55; ++i) {
    ASSERT_TRUE(repo.Create(bg, message("nt_" + std::to_string(100 + i), nt::kKindInfo,
                                        kNow - std::chrono::minutes(i))));
  }
  auto page = repo.List(bg, "bob", {});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Messages.size(), 50u);
  EXPECT_EQ(page->Total, 55);
  EXPECT_EQ(page->Messages.front().ID, "nt_100");
}

// Where the two stores answer differently, by design: one refusal for every question that can
// no longer be answered, and a read mark that moves with every read.
TEST(NotifyRepo, ExpiredQuestionIsRefusedLikeAnAnsweredOneAndReadMarksMove) {
  auto db = FreshDB();
  timefmt::FakeClock clock(kNow);
  NotifyRepo repo(db->Coll("notifications"), &clock);
  ASSERT_TRUE(repo.Create(bg, message("nt_old", nt::kKindQuestion, kNow - nt::kQuestionLifetime - 1s)));
  auto late = repo.Answer(bg, "bob", "nt_old", "geç", "Bob", kNow);
  ASSERT_FALSE(late);
  const auto* v = errors::As<nt::ValidationError>(late.error());
  ASSERT_NE(v, nullptr) << late.error().Message();
  EXPECT_EQ(v->Errors.at(0).Field, "questionId");
  EXPECT_EQ(v->Errors.at(0).Message, "soru zaten yanıtlandı veya süresi doldu");

  ASSERT_TRUE(repo.Create(bg, message("nt_i", nt::kKindInfo)));
  ASSERT_TRUE(repo.MarkRead(bg, "bob", "nt_i", kNow));
  EXPECT_EQ(repo.MarkRead(bg, "bob", "nt_i", kNow + 1min)->ReadAt, kNow + 1min);
}

// The answer cannot be stored, and can never land (the driver refuses to send a document
// larger than the database takes): the claim on the question is taken back, with the read time
// the question had before, so it can be answered again. One whose connection is cut as it
// arrives may still land, and is settled as of unknown fate (below).
TEST(NotifyRepo, AFailedAnswerLeavesTheQuestionAsItWas) {
  FaultyDB f;
  NotifyRepo repo(f.proxied->Coll("notifications"));
  NotifyRepo check(f.direct->Coll("notifications"));
  struct Case {
    std::string id;
    std::optional<timefmt::Time> read;
  };
  for (const Case& c : {Case{"nt_unread", std::nullopt}, Case{"nt_read", kNow - 30min}}) {
    nt::Message q = message(c.id, nt::kKindQuestion);
    q.ReadAt = c.read;
    ASSERT_TRUE(check.Create(bg, q));

    auto r = repo.Answer(bg, "bob", c.id, std::string(17 << 20, 'e'), "Bob", kNow);
    ASSERT_FALSE(r) << c.id;
    EXPECT_FALSE(errors::Is(r.error(), storage::ErrUnavailable)) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("mongostore: yanıt yazılamadı: ")) << r.error().Message();
    auto after = check.Get(bg, c.id);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->AnsweredAt) << c.id;
    EXPECT_EQ(after->ReadAt, c.read) << c.id;

    auto again = repo.Answer(bg, "bob", c.id, "evet", "Bob", kNow);
    EXPECT_TRUE(again) << c.id << ": " << again.error().Message();
  }
}

// The answer is refused, and the first undo of its claim is cut: the undo is sent again, so the
// question is open and the answer failed. With the database gone the claim cannot be taken back:
// the answer is not told failed, and the question, claimed without an answer, takes the next.
TEST(NotifyRepo, AClaimIsTakenBackOrLeftToTheNextAnswer) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "database gone" : "one undo cut");
    FaultyDB f;
    NotifyRepo repo(f.proxied->Coll("notifications"));
    NotifyRepo check(f.direct->Coll("notifications"));
    ASSERT_TRUE(check.Create(bg, message("nt_q", nt::kKindQuestion)));

    f.proxy.CutAt("update", /*stay_down=*/gone);
    auto r = repo.Answer(bg, "bob", "nt_q", std::string(17 << 20, 'e'), "Bob", kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::Is(r.error(), storage::ErrOutcomeUnknown), gone) << r.error().Message();
    EXPECT_EQ(check.Get(bg, "nt_q")->AnsweredAt.has_value(), gone);
    auto again = check.Answer(bg, "bob", "nt_q", "evet", "Bob", kNow + 1min);
    ASSERT_TRUE(again) << again.error().Message();
  }
}

// The answer is carried out but its acknowledgement is lost: reading it back shows it stored,
// so the answer counts as given and the question stays answered. Answering again gets the
// stored answer with the same text and is refused with another, so one answer is kept.
TEST(NotifyRepo, ALostAnswerAcknowledgementLeavesOneAnswer) {
  FaultyDB f;
  NotifyRepo repo(f.proxied->Coll("notifications"));
  NotifyRepo check(f.direct->Coll("notifications"));
  ASSERT_TRUE(check.Create(bg, message("nt_q", nt::kKindQuestion)));

  f.proxy.LoseReplies("insert", 1, "notifications");
  auto r = repo.Answer(bg, "bob", "nt_q", "evet", "Bob", kNow);
  EXPECT_EQ(f.proxy.Lost(), 1);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Answer.AnswerText, "evet");
  EXPECT_TRUE(r->Stored) << "its own write, read back";
  EXPECT_EQ(check.Get(bg, "nt_q")->AnsweredAt, kNow);

  auto other = repo.Answer(bg, "bob", "nt_q", "hayır", "Bob", kNow + 1min);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), nt::ErrInvalid)) << other.error().Message();
  auto retry = repo.Answer(bg, "bob", "nt_q", "evet", "Bob", kNow + 1min);
  ASSERT_TRUE(retry) << retry.error().Message();
  EXPECT_EQ(retry->Answer.ID, r->Answer.ID);
  EXPECT_FALSE(retry->Stored);

  auto answers = check.List(bg, "alice", {.Box = "sent", .Kind = "answer"});
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->Messages.size(), 1u);
  EXPECT_EQ(answers->Messages[0].AnswerText, "evet");
}

// The answer's fate cannot be read back, since the database went away: the claim stays, the
// error says so, and the next answer once the database is back settles it, finding the stored
// answer or finishing the one that was cut off.
TEST(NotifyRepo, AnAnswerOfUnknownFateIsSettledByTheNextAnswer) {
  struct Case {
    std::string name;
    std::function<void(testing::MongoFaultProxy&)> fault;
    std::string error;  // how the first answer's error begins
    bool stored;        // whether the first answer was in fact stored
  };
  const Case cases[] = {
      {"stored, then the database went away",
       [](testing::MongoFaultProxy& p) {
         p.LoseReplies("insert", 1, "notifications");
         p.CutAt("find", /*stay_down=*/true);
       },
       "mongostore: yanıtın yazılıp yazılmadığı bilinmiyor, soru yanıtlanmış olarak kaldı "
       "(okunamadı: ",
       true},
      {"cut before it was stored, and the database went away",
       [](testing::MongoFaultProxy& p) { p.CutAt("insert", /*stay_down=*/true); },
       "mongostore: yanıtın yazılıp yazılmadığı bilinmiyor, soru yanıtlanmış olarak kaldı "
       "(okunamadı: ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyQuestion f;
    NotifyRepo& repo = f.repo;
    NotifyRepo& check = f.check;

    c.fault(f.proxy);
    auto r = repo.Answer(bg, "bob", "nt_q", "evet", "Bob", kNow);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    EXPECT_TRUE(errors::Is(r.error(), storage::ErrUnavailable)) << r.error().Message();
    EXPECT_EQ(check.Get(bg, "nt_q")->AnsweredAt, kNow);

    // With the database back: another answer is refused where one is stored, and finishes the
    // answer where none is; the same answer again gets the stored one.
    auto other = check.Answer(bg, "bob", "nt_q", "hayır", "Bob", kNow + 1min);
    EXPECT_EQ(bool(other), !c.stored) << (other ? "" : other.error().Message());
    if (other) {
      EXPECT_TRUE(other->Stored) << "it finished the question";
    }
    const std::string kept = c.stored ? "evet" : "hayır";
    auto same = check.Answer(bg, "bob", "nt_q", kept, "Bob", kNow + 2min);
    ASSERT_TRUE(same) << same.error().Message();
    EXPECT_FALSE(same->Stored) << "found kept";
    EXPECT_EQ(check.Get(bg, "nt_q")->AnsweredAt, c.stored ? kNow : kNow + 1min);

    auto answers = check.List(bg, "alice", {.Box = "sent", .Kind = "answer"});
    ASSERT_TRUE(answers);
    ASSERT_EQ(answers->Messages.size(), 1u);
    EXPECT_EQ(answers->Messages[0].AnswerText, kept);
    EXPECT_EQ(answers->Messages[0].ID, same->Answer.ID);
  }
}

// The claim reaches the database but its answerer does not hear of it: the question is read
// back before anything is told. A claim that landed gets its answer (saved); one still on its
// way when the answer's time is up is unknown, never failed, and once it lands the question,
// claimed without an answer, takes the next answer, which is then the only one. The claim an
// answer takes over from one cut off before it stored its own is settled the same way.
TEST(NotifyRepo, AClaimWhoseReplyIsLostIsSettled) {
  struct Case {
    std::string name;
    std::function<void(testing::MongoFaultProxy&)> fault;
    bool saved;            // told saved; otherwise unknown
    bool claimed = false;  // claimed before by an answer that was never stored
  };
  const Case cases[] = {
      {"carried out, its reply lost",
       [](testing::MongoFaultProxy& p) { p.LoseReplies("findAndModify", 1, "notifications"); },
       true},
      {"held on its way past the answer's time",
       [](testing::MongoFaultProxy& p) { p.HoldNext("findAndModify", "notifications"); }, false},
      // The first claim matches nothing, as the question is claimed; the second takes it over.
      {"taken over from a cut-off answer, carried out, its reply lost",
       [](testing::MongoFaultProxy& p) {
         p.LoseReplies("findAndModify", 1, "notifications", /*pass=*/1);
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyDB f(std::chrono::seconds(2));
    NotifyRepo repo(f.proxied->Coll("notifications"));
    NotifyRepo check(f.direct->Coll("notifications"));
    nt::Message q = message("nt_q", nt::kKindQuestion);
    if (c.claimed) q.AnsweredAt = q.ReadAt = kNow - 1min;
    ASSERT_TRUE(check.Create(bg, q));

    c.fault(f.proxy);
    auto r = repo.Answer(bg, "bob", "nt_q", "evet", "Bob", kNow);
    if (c.saved) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Question.AnsweredAt, kNow);
      EXPECT_EQ(r->Answer.AnswerText, "evet");
      EXPECT_TRUE(r->Stored);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), storage::ErrOutcomeUnknown)) << r.error().Message();
      ASSERT_TRUE(f.proxy.Deliver());
      EXPECT_EQ(check.Get(bg, "nt_q")->AnsweredAt, kNow);
      auto again = repo.Answer(bg, "bob", "nt_q", "hayır", "Bob", kNow + 1min);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_TRUE(again->Stored);
    }
    auto answers = check.List(bg, "alice", {.Box = "sent", .Kind = "answer"});
    ASSERT_TRUE(answers);
    ASSERT_EQ(answers->Messages.size(), 1u);
    EXPECT_EQ(answers->Messages[0].AnswerText, c.saved ? "evet" : "hayır");
    EXPECT_EQ(check.CountPending(bg, "bob").value_or(-1), 0);
  }
}

// An answer whose claim or insert the network holds on its way, and copies of it sent meanwhile:
// a copy meets the question claimed without an answer, takes the claim over or loses it to
// another copy, but it is never refused. Each gets the kept answer, or is of unknown outcome
// while it cannot know; one answer is kept, stored by one of the calls, and the held command,
// delivered late, adds nothing beside it.
TEST(NotifyRepo, CopiesOfAnAnswerHeldOnItsWayAreNeverRefused) {
  for (const std::string held : {"insert", "findAndModify"}) {
    SCOPED_TRACE(held);
    FaultyQuestion f;
    f.proxy.HoldNext(held, "notifications");
    auto first = std::async(std::launch::async,
                            [&] { return f.repo.Answer(bg, "bob", "nt_q", "evet", "Bob", kNow); });
    ASSERT_TRUE(::kuvo::testing::Eventually([&] { return f.proxy.Seen(held) >= 1; }));

    std::vector<std::future<Result<nt::Answered>>> copies;
    for (int i = 1; i <= 8; ++i) {
      copies.push_back(std::async(std::launch::async, [&f, i] {
        return f.repo.Answer(bg, "bob", "nt_q", " evet ", "Bob", kNow + i * 1ms);
      }));
    }
    copies.push_back(std::move(first));
    int stored = 0;
    for (auto& copy : copies) {
      auto r = copy.get();
      if (!r) {
        EXPECT_TRUE(errors::Is(r.error(), storage::ErrOutcomeUnknown)) << r.error().Message();
        continue;
      }
      EXPECT_EQ(r->Answer.AnswerText, "evet");
      stored += r->Stored;
    }
    EXPECT_EQ(stored, 1);
    (void)f.proxy.Deliver();
    auto answers = f.check.List(bg, "alice", {.Box = "sent", .Kind = "answer"});
    ASSERT_TRUE(answers);
    ASSERT_EQ(answers->Messages.size(), 1u);
    EXPECT_EQ(answers->Messages[0].AnswerText, "evet");
    EXPECT_EQ(f.check.CountPending(bg, "bob").value_or(-1), 0);
  }
}

// The answer's steps end by its caller's deadline, read-backs included: an answer whose insert
// is held, given half a second of a request whose earlier steps took the rest, is told unknown
// by then instead of reading back for the store's whole time-out.
TEST(NotifyRepo, AnAnswerEndsByItsCallersDeadline) {
  FaultyDB f(std::chrono::seconds(4));
  NotifyRepo repo(f.proxied->Coll("notifications"));
  NotifyRepo check(f.direct->Coll("notifications"));
  ASSERT_TRUE(check.Create(bg, message("nt_q", nt::kKindQuestion)));

  f.proxy.HoldNext("insert", "notifications");
  auto [ctx, cancel] = WithTimeout(bg, 500ms);
  const auto started = std::chrono::steady_clock::now();
  auto r = repo.Answer(ctx, "bob", "nt_q", "evet", "Bob", kNow);
  const auto took = std::chrono::steady_clock::now() - started;
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), storage::ErrOutcomeUnknown)) << r.error().Message();
  // Wide: the deadline is half a second, against the store's four.
  EXPECT_LT(took, 2s);
  ASSERT_TRUE(f.proxy.Deliver());
  auto answers = check.List(bg, "alice", {.Box = "sent", .Kind = "answer"});
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->Messages.size(), 1u);
}

// A read mark held on its way past the driver's wait for its reply: the message is read back
// before anything is told. One read before stays read whenever this mark lands, so it is told
// read; an unread one cannot be told either way while the mark may still land, and is unknown,
// never failed nor missing.
TEST(NotifyRepo, AReadMarkHeldOnItsWayIsReadBack) {
  struct Case {
    std::string name;
    std::optional<timefmt::Time> read;  // when the message was read before
  };
  for (const Case& c : {Case{"unread", std::nullopt}, Case{"read before", kNow - 30min}}) {
    SCOPED_TRACE(c.name);
    // The reply is waited for half of the store's time-out, which leaves the other half to read.
    FaultyDB f(4s);
    NotifyRepo repo(f.proxied->Coll("notifications"));
    NotifyRepo check(f.direct->Coll("notifications"));
    nt::Message m = message("nt_i", nt::kKindInfo);
    m.ReadAt = c.read;
    ASSERT_TRUE(check.Create(bg, m));

    f.proxy.HoldNext("findAndModify", "notifications");
    auto r = repo.MarkRead(bg, "bob", "nt_i", kNow);
    if (c.read) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->ReadAt);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), storage::ErrOutcomeUnknown)) << r.error().Message();
      EXPECT_FALSE(errors::Is(r.error(), nt::ErrNotFound)) << r.error().Message();
    }
    ASSERT_TRUE(f.proxy.Deliver());
    EXPECT_EQ(check.Get(bg, "nt_i")->ReadAt, kNow);
  }
}

// A write that matched nothing reads the message to tell "missing" from "someone else's". When
// that read fails (the read and the driver's retry of it), the caller gets the database's
// failure: only a read that answered can say the message is not there.
TEST(NotifyRepo, AReadThatFailsAfterAnUnmatchedWriteIsNotAMissingMessage) {
  struct Case {
    std::string name;
    std::function<Error(NotifyRepo&)> call;
  };
  const Case cases[] = {
      {"answer of an answered question",
       [](NotifyRepo& r) { return r.Answer(bg, "bob", "nt_q", "evet", "Bob", kNow).error(); }},
      {"mark read by another user",
       [](NotifyRepo& r) { return r.MarkRead(bg, "carol", "nt_q", kNow).error(); }},
      {"delete by another user", [](NotifyRepo& r) { return r.Delete(bg, "carol", "nt_q"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyQuestion f;
    ASSERT_TRUE(f.check.Answer(bg, "bob", "nt_q", "hayır", "Bob", kNow - 1min));

    f.proxy.CutAt("find", /*stay_down=*/true);
    const Error err = c.call(f.repo);
    ASSERT_TRUE(err);
    EXPECT_EQ(f.proxy.Cuts(), 1);
    EXPECT_FALSE(errors::Is(err, nt::ErrNotFound)) << err.Message();
    EXPECT_TRUE(errors::Is(err, storage::ErrUnavailable)) << err.Message();
  }
}

TEST(NotifyRepo, AListWhoseCountFailsFails) {
  FaultyDB f;
  NotifyRepo repo(f.proxied->Coll("notifications"));
  ASSERT_TRUE(repo.Create(bg, message("nt_1", nt::kKindInfo)));
  // Reads are retried once on a new connection, so the database has to stay away.
  f.proxy.CutAt("aggregate", /*stay_down=*/true);
  auto page = repo.List(bg, "bob", {});
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Message().starts_with("mongostore: bildirimler sayılamadı: "))
      << page.error().Message();
  EXPECT_EQ(f.proxy.Cuts(), 1);
}

TEST(NotifyRepo, DatabaseFailuresAreWrappedAndTheTwoCountersAnswerEmpty) {
  auto db = FreshDB();
  timefmt::FakeClock clock(kNow);
  NotifyRepo repo(db->Coll("notifications"), &clock);
  ASSERT_TRUE(repo.Create(bg, message("nt_q", nt::kKindQuestion)));
  ASSERT_EQ(repo.UnreadCount(bg, "bob"), 1);
  ASSERT_EQ(repo.PendingQuestions(bg, "bob").size(), 1u);
  (void)db->Close(bg);
  struct Case {
    Error err;
    std::string prefix;
  };
  const Case cases[] = {
      {repo.Create(bg, message("nt_2", nt::kKindInfo)).error(), "mongostore: bildirim eklenemedi: "},
      {repo.Get(bg, "nt_q").error(), "mongostore: bildirim okunamadi: "},
      {repo.List(bg, "bob", {}).error(), "mongostore: bildirimler listelenemedi: "},
      {repo.MarkRead(bg, "bob", "nt_q", kNow).error(), "mongostore: bildirim okunamadı: "},
      {repo.Answer(bg, "bob", "nt_q", "evet", "", kNow).error(), "mongostore: soru güncellenemedi: "},
      {repo.CountPending(bg, "bob").error(), "mongostore: bekleyen soru sayılamadı: "},
      {repo.CountSentWindow(bg, "alice", kNow).error(), "mongostore: gönderim sayılamadı: "},
      {repo.Delete(bg, "bob", "nt_q"), "mongostore: bildirim silinemedi: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.err.Message().starts_with(c.prefix)) << c.err.Message();
    EXPECT_TRUE(errors::Is(c.err, storage::ErrClosed)) << c.err.Message();
  }
  EXPECT_EQ(repo.UnreadCount(bg, "bob"), 0);
  EXPECT_TRUE(repo.PendingQuestions(bg, "bob").empty());
}

}  // namespace
}  // namespace kuvo::mongostore
