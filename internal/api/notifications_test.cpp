/*
 * Drives the notification endpoints through the whole in-memory application and checks status,
 * body, audit trail and log of each reply. A notification service is built first and handed to the
 * application through the extra hook of the management fixture, so the tests and the routes work
 * on the same store. Most tests start from three seeded messages; the failure and deadline tests
 * put a store of their own behind the service instead. Expected values follow from that seed: the
 * plain user begins with two unread messages, one of them an open question. Audit lines pile up
 * within a test, so their order and number matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/mgmt_fixture.hpp"
#include "internal/notify/notify.hpp"
#include "internal/storage/errors.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/limits/budget.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using nlohmann::json;

// Holds the service in a base of its own because bases are built in declaration order: listed
// before Mgmt, it is ready when the application is constructed and needs it.
struct NotifyParts {
  // The store charges its records to `budget` when one is given.
  explicit NotifyParts(std::shared_ptr<limits::Budget> budget = nullptr)
      : svc(notify::NewService(notify::NewMemoryRepository(nullptr, std::move(budget)), nullptr,
                               nullptr, nullptr, notify::Limits{},
                               log::NewCaptureLogger().logger)) {}
  // Shared with the application under test, so a change made here, such as setting a sink, takes
  // effect for the requests that follow.
  std::shared_ptr<notify::Service> svc;
};

// The administrator has sent the plain user a note and a question; a third user has sent the
// administrator a note of their own.
struct Notes : NotifyParts, Mgmt {
  // The Mgmt base starts the application inside its constructor, so the service has to go in
  // through the options; by the time the body below runs, the routes already use it. The body can
  // still add an account and messages, since the application shares those services.
  explicit Notes(MgmtOptions o = {}, std::shared_ptr<limits::Budget> budget = nullptr)
      : NotifyParts(std::move(budget)), Mgmt(withNotify(std::move(o), svc)) {
    third = signUp("ucuncu");
    note_id = send(admin.id, plain.id, "info", "Toplantı saat üçte.");
    question_id = send(admin.id, plain.id, "question", "Rapor hazır mı?");
    foreign_id = send(third.id, admin.id, "info", "Sadece yöneticiye.");
  }
  // Static because it runs while the Mgmt base is still waiting for its arguments. It replaces any
  // extra hook the caller had set in the options. The hook captures the shared pointer by value,
  // so it does not depend on the object being built.
  static MgmtOptions withNotify(MgmtOptions o, std::shared_ptr<notify::Service> s) {
    o.extra = [s](Config&, Deps& d) { d.Notify = s; };
    return o;
  }
  // Sends straight through the service, not over HTTP, so seeding leaves no audit line. Only the
  // kind "question" goes through Ask; any other goes through Send with the same request. A failed
  // send marks the test failed but does not stop it, and returns an empty id.
  std::string send(const std::string& from, const std::string& to, const std::string& kind,
                   const std::string& text) {
    notify::SendRequest req{from, to, kind, text, {{"Evet", ""}, {"Hayır", ""}}, ""};
    auto m = kind == "question" ? svc->Ask(Context::Background(), req)
                                : svc->Send(Context::Background(), req);
    EXPECT_TRUE(m.has_value());
    return m ? m->ID : "";
  }
  Account third;
  std::string note_id, question_id, foreign_id;
};

// Sorts the texts so that the checks do not depend on the order in which the store lists messages.
// Expected lists must therefore be written sorted too: "Rapor..." before "Toplantı...".
std::vector<std::string> texts(const json& items) {
  std::vector<std::string> out;
  for (const json& m : items) out.push_back(m["text"]);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NotificationEndpoints, ListBoxesAndCounts) {
  Notes t;
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> texts;
    std::string error;
  };
  // The sent case has a blank on both sides of the word, which the handler trims before it
  // compares. A refused query expects the exact error body, the others a sorted list of texts.
  const std::vector<Case> cases = {
      {"", 200, {"Rapor hazır mı?", "Toplantı saat üçte."}, ""},
      {"?box=inbox", 200, {"Rapor hazır mı?", "Toplantı saat üçte."}, ""},
      // Only the exact word narrows the inbox to the open questions.
      {"?pending=true", 200, {"Rapor hazır mı?"}, ""},
      {"?pending=1", 200, {"Rapor hazır mı?", "Toplantı saat üçte."}, ""},
      {"?pending=TRUE", 200, {"Rapor hazır mı?", "Toplantı saat üçte."}, ""},
      {"?box=%20sent%20", 200, {}, ""},
      {"?box=archive", 400, {}, Body("bad_request", "box yalnızca inbox veya sent olabilir")},
      // Paging is checked before the box.
      {"?limit=abc&box=archive", 400, {}, Body("bad_request", "limit sayı olmalı")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Reply r = t.As(t.plain, "GET", "/api/notifications" + tc.query);
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(r.body, tc.error);
      continue;
    }
    json j = json::parse(r.body);
    EXPECT_EQ(texts(j["items"]), tc.texts);
    EXPECT_EQ(j["count"], tc.texts.size());
    // The counts describe the caller's inbox, whatever was asked for: the sent case lists nothing
    // and still reports 2 unread and 1 pending.
    EXPECT_EQ(j["unread"], 2);
    EXPECT_EQ(j["pending"], 1);
  }
  // With two messages and a limit of 1, count is the size of the page (1) while total is that of
  // the whole box (2).
  json page = json::parse(t.As(t.plain, "GET", "/api/notifications?limit=1").body);
  EXPECT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["count"], 1);
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["limit"], 1);
  EXPECT_EQ(page["offset"], 0);

  json sent = json::parse(t.As(t.admin, "GET", "/api/notifications?box=sent").body);
  EXPECT_EQ(texts(sent["items"]),
            (std::vector<std::string>{"Rapor hazır mı?", "Toplantı saat üçte."}));

  // Nobody has written to the third user.
  Reply empty = t.As(t.third, "GET", "/api/notifications");
  // Compared as text, which also fixes the order of the keys and the default limit of 50. An empty
  // box gives an empty array, not the null that marking as read returns.
  EXPECT_EQ(empty.body,
            R"({"items":[],"count":0,"total":0,"unread":0,"pending":0,"limit":50,"offset":0})");
  // Listing is not audited, not even when the query was refused.
  EXPECT_TRUE(t.Audit().empty());
}

// A message the caller may not touch must give the same status and body as an id that does not
// exist, or the reply would reveal that the message is there. The service's not-found and
// not-owner errors are both mapped to this 404, and opening a message makes the same check in the
// handler itself.
TEST(NotificationEndpoints, ForeignMessagesAnswerAsMissingOnes) {
  Notes t;
  const std::string missing = Body("not_found", "bulunamadı");
  struct Case {
    std::string name;
    // Points into the fixture of the test, which outlives the table.
    const Mgmt::Account* who;
    std::string method, path, body;
    std::string action;  // the failure recorded; "" = none
  };
  // Being a party is not enough for every action: the administrator sent the note and the
  // question, yet may neither mark the first read nor answer the second. Those belong to the
  // receiver.
  const std::vector<Case> cases = {
      {"open another pair's message", &t.plain, "GET", "/api/notifications/" + t.foreign_id, "",
       ""},
      {"open a missing message", &t.plain, "GET", "/api/notifications/nt_yok", "", ""},
      {"mark read as the sender", &t.admin, "POST", "/api/notifications/" + t.note_id + "/read",
       "", "notification.read"},
      {"mark read a missing message", &t.plain, "POST", "/api/notifications/nt_yok/read", "",
       "notification.read"},
      {"answer as the asker", &t.admin, "POST",
       "/api/notifications/" + t.question_id + "/answer", R"({"answer":"Evet"})",
       "notification.answer"},
      {"delete another pair's message", &t.plain, "DELETE",
       "/api/notifications/" + t.foreign_id, "", "notification.delete"},
      {"delete a missing message", &t.plain, "DELETE", "/api/notifications/nt_yok", "",
       "notification.delete"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Taken anew for each case, because the refused writes before it have already added their
    // lines.
    const std::size_t before = t.Audit().size();
    Reply r = t.As(*tc.who, tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, missing);
    auto entries = t.Audit();
    // Opening is a read and leaves no trace in the audit log; the refused writes below each leave
    // exactly one error line under the caller's id.
    if (tc.action.empty()) {
      EXPECT_EQ(entries.size(), before);
      continue;
    }
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back()["action"], tc.action);
    EXPECT_EQ(entries.back()["result"], "error");
    EXPECT_EQ(entries.back()["userId"], tc.who->id);
  }
  // Both parties may open a message; opening does not mark it read.
  Reply opened = t.As(t.plain, "GET", "/api/notifications/" + t.note_id);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(json::parse(opened.body)["text"], "Toplantı saat üçte.");
  // The key is absent as long as the message is unread, so this shows that a GET did not change
  // it.
  EXPECT_FALSE(json::parse(opened.body).contains("readAt"));
  EXPECT_EQ(t.As(t.admin, "GET", "/api/notifications/" + t.note_id).status, 200);
}

TEST(NotificationEndpoints, ReadReturnsOnlyTheCounts) {
  Notes t;
  Reply r = t.As(t.plain, "POST", "/api/notifications/" + t.note_id + "/read");
  ASSERT_EQ(r.status, 200) << r.body;
  // The note was one of two unread messages, so 1 is left; the question is still open, so pending
  // stays 1. The remaining fields keep the defaults of the reply, which is why items is null and
  // limit 0.
  EXPECT_EQ(r.body,
            R"({"items":null,"count":0,"total":0,"unread":1,"pending":1,"limit":0,"offset":0})");
  json entry = t.LastAudit();
  EXPECT_EQ(entry["action"], "notification.read");
  EXPECT_EQ(entry["result"], "success");
  EXPECT_EQ(entry["detail"], t.note_id);
}

TEST(NotificationEndpoints, AnswerAQuestion) {
  Notes t;
  const std::string path = "/api/notifications/" + t.question_id + "/answer";
  struct Case {
    std::string body;
    std::string reply;
  };
  // One body for each check of the handler, in turn: an answer that is blank once trimmed, a body
  // that is not JSON, and an answer that is an object where a string is expected.
  const std::vector<Case> refused = {
      {R"({"answer":"   "})", Body("bad_request", "yanıt boş olamaz")},
      {"yanıt", Body("bad_request", "geçersiz istek gövdesi")},
      {R"({"answer":{"$ne":""}})", Body("bad_request", "geçersiz istek gövdesi")},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.body);
    Reply r = t.As(t.plain, "POST", path, tc.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, tc.reply);
  }
  // These bodies are turned down before the service is called, and the audit line is written only
  // after that call.
  EXPECT_TRUE(t.Audit().empty());

  Reply first = t.As(t.plain, "POST", path, R"({"answer":"Evet, hazır."})");
  ASSERT_EQ(first.status, 200) << first.body;
  json j = json::parse(first.body);
  ASSERT_EQ(j["items"].size(), 1u);
  // The reply holds the new message of kind "answer", addressed back to the asker and tied to the
  // question by its id, not the question itself.
  EXPECT_EQ(j["items"][0]["kind"], "answer");
  EXPECT_EQ(j["items"][0]["answerText"], "Evet, hazır.");
  EXPECT_EQ(j["items"][0]["toUserId"], t.admin.id);
  EXPECT_EQ(j["items"][0]["questionId"], t.question_id);
  EXPECT_EQ(j["count"], 1);
  EXPECT_EQ(j["total"], 1);
  // The only open question is now answered, so pending falls from 1 to 0.
  EXPECT_EQ(j["pending"], 0);
  EXPECT_EQ(t.LastAudit()["action"], "notification.answer");
  EXPECT_EQ(t.LastAudit()["result"], "success");

  // A different text for an answered question is invalid input, so the service's own message
  // reaches the client with a 400, and the attempt is audited as an error.
  Reply second = t.As(t.plain, "POST", path, R"({"answer":"Tekrar."})");
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(json::parse(second.body)["error"]["message"],
            "notify: geçersiz bildirim: questionId: soru zaten yanıtlandı");
  EXPECT_EQ(t.LastAudit()["result"], "error");

  // The plain user is the receiver of this note, so the refusal is about its kind and gives 400
  // instead of the 404 for foreign messages.
  Reply not_question = t.As(t.plain, "POST", "/api/notifications/" + t.note_id + "/answer",
                            R"({"answer":"Tamam."})");
  EXPECT_EQ(not_question.status, 400);
}

// The same answer sent again is answered as the first was, with the kept answer, but it is no
// new answer: the asker is told once and one success is audited. Another answer is still
// refused.
TEST(NotificationEndpoints, AnAnswerSentAgainIsToldAndAuditedOnce) {
  // Keeps one "receiver kind" entry for each delivery. The mutex lets deliveries and the checks of
  // the test run on different threads.
  struct Recorder : notify::Sink {
    void Deliver(const std::string& receiver, const notify::Message& m) override {
      std::lock_guard lock(mu);
      got.push_back(receiver + " " + m.Kind);
    }
    std::mutex mu;
    std::vector<std::string> got;
  };
  Notes t;
  auto sink = std::make_shared<Recorder>();
  // Set after the fixture has sent its three messages, so the recorder sees only what the answers
  // below cause.
  t.svc->SetSink(sink);
  const std::string path = "/api/notifications/" + t.question_id + "/answer";
  Reply first = t.As(t.plain, "POST", path, R"({"answer":"Evet, hazır."})");
  ASSERT_EQ(first.status, 200) << first.body;
  for (int i = 0; i < 10; ++i) {
    // The text differs from the first in blanks alone, at both ends and doubled in the middle, and
    // still counts as the same answer. The body must match the first to the byte, including the
    // counts and the id of the kept answer.
    Reply again = t.As(t.plain, "POST", path, R"({"answer":" Evet,  hazır. "})");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
  }
  Reply other = t.As(t.plain, "POST", path, R"({"answer":"Hayır."})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(json::parse(other.body)["error"]["message"],
            "notify: geçersiz bildirim: questionId: soru zaten yanıtlandı");

  std::vector<std::string> answers;
  for (const json& line : t.Audit()) {
    if (line["action"] == "notification.answer") answers.push_back(line["result"]);
  }
  // Twelve requests leave two lines: the success of the first answer and the error of the
  // different one. The ten resends add none, because the handler audits a success only when the
  // answer was newly stored.
  EXPECT_EQ(answers, (std::vector<std::string>{"success", "error"}));
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->got, std::vector<std::string>{t.admin.id + " answer"});
}

// An answer is kept at the cost of its writer: once the account's room in the in-memory stores
// is taken, the answer is refused as every write past that room is, in the store's words, and
// nothing is logged as an error. The question stays open.
TEST(NotificationEndpoints, AnAnswerPastTheAccountsRoomIsRefusedAsTheRoomFull) {
  // The first figure is the room of one account, 1 MiB, which is also the one named in the
  // expected message; the second, 64 MiB, is large enough not to be the limit met here.
  auto budget = std::make_shared<limits::Budget>(std::size_t{1} << 20, std::size_t{64} << 20);
  Notes t({}, budget);
  // Takes the plain user's whole room in one charge, so that even a short answer no longer fits. A
  // false result means the charge was accepted. The seeded messages were written by others and do
  // not count against this account.
  ASSERT_FALSE(budget->Charge("deneme", t.plain.id, budget->PerAccount()));
  // Drops the log lines so far, so the checks below see only those of this request.
  t.app->cap.sink->Clear();
  Reply r = t.As(t.plain, "POST", "/api/notifications/" + t.question_id + "/answer",
                 R"({"answer":"Evet, hazır."})");
  // The handler passes this error on to the application's error handler instead of turning it into
  // a 500, which would also have logged at error level.
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, Body("too_large",
                         "notify: hesabın bellek içi depolardaki yeri doldu (en fazla 1 MiB); yer "
                         "açmak için kayıt silin"));
  EXPECT_FALSE(t.app->cap.sink->Contains("level=ERROR")) << t.app->cap.sink->Text();
  EXPECT_TRUE(t.app->cap.sink->Contains("level=WARN msg=http method=POST path=/api/notifications/" +
                                         t.question_id + "/answer status=413"))
      << t.app->cap.sink->Text();
  EXPECT_EQ(t.LastAudit()["result"], "error");
  // The refused answer must not have closed the question, so the user can free some room and
  // answer again.
  Reply inbox = t.As(t.plain, "GET", "/api/notifications");
  EXPECT_EQ(json::parse(inbox.body)["pending"], 1) << inbox.body;
}

// A message is one record shared by both sides: after the sender deletes the note, the receiver
// gets 404 as well. The last request shows that the receiver may delete too.
TEST(NotificationEndpoints, EitherPartyDeletesForBoth) {
  Notes t;
  Reply r = t.As(t.admin, "DELETE", "/api/notifications/" + t.note_id);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(t.LastAudit()["detail"], t.note_id);
  EXPECT_EQ(t.As(t.plain, "GET", "/api/notifications/" + t.note_id).status, 404);
  EXPECT_EQ(t.As(t.admin, "GET", "/api/notifications/" + t.note_id).status, 404);
  EXPECT_EQ(t.As(t.plain, "DELETE", "/api/notifications/" + t.question_id).status, 204);
}

// A store that fails every call with the error it was given.
struct BrokenRepo final : notify::Repository {
  // Whatever error is passed in comes back from every call, wrapping included, so a case can check
  // how the handlers classify an error chain.
  explicit BrokenRepo(Error e) : failure(std::move(e)) {}
  Error failure;
  Error err() const { return failure; }
  Result<notify::Message> Create(const Context&, const notify::Message&) override {
    return Fail(err());
  }
  Result<notify::Message> Get(const Context&, const std::string&) override { return Fail(err()); }
  Result<notify::Page> List(const Context&, const std::string&, const notify::Filter&) override {
    return Fail(err());
  }
  Result<notify::Message> MarkRead(const Context&, const std::string&, const std::string&,
                                   timefmt::Time) override {
    return Fail(err());
  }
  Result<notify::Answered> Answer(const Context&, const std::string&, const std::string&,
                                  std::string_view, std::string_view, timefmt::Time) override {
    return Fail(err());
  }
  Result<int> CountPending(const Context&, const std::string&) override { return Fail(err()); }
  Result<int> CountSentWindow(const Context&, const std::string&, timefmt::Time) override {
    return Fail(err());
  }
  Error Delete(const Context&, const std::string&, const std::string&) override { return err(); }
};

// A broken store or none at all is the server's fault (500); a database that cannot be reached
// right now is answered 503, as on every other route, so that the client tries again. A write
// whose fate the store could not tell is answered 503 saying so, never as failed or missing.
TEST(NotificationEndpoints, StoreFailures) {
  const std::string failed = Body("internal", "bildirim işlemi başarısız");
  const std::string unreachable =
      Body("internal", "veritabanına şu anda ulaşılamıyor; biraz sonra yeniden deneyin");
  struct Case {
    std::string name;
    std::shared_ptr<notify::Repository> repo;
    int status;
    std::string body;
    bool writes_only = false;  // a failure only a write can have
  };
  // The status depends on what the error wraps, not on its text: the unavailable and out-of-time
  // errors are found beneath their outer messages and give the same 503 body. The store's own
  // words, such as "depo çöktü", do not appear in any expected body.
  const std::vector<Case> cases = {
      {"broken store", std::make_shared<BrokenRepo>(errors::New("depo çöktü")), 500, failed},
      {"no store", nullptr, 500, failed},
      {"database unreachable",
       std::make_shared<BrokenRepo>(errors::Wrap(
           errors::WithCause("No suitable servers found", storage::ErrUnavailable),
           "mongostore: bildirimler listelenemedi")),
       503, unreachable},
      {"database out of time",
       std::make_shared<BrokenRepo>(
           errors::Wrap(ErrDeadlineExceeded, "mongostore: soru güncellenemedi")),
       503, unreachable},
      {"write of unknown outcome",
       std::make_shared<BrokenRepo>(errors::Wrap(
           storage::NotFoundYet(errors::New("bildirim silinemedi")), "mongostore: bildirim")),
       503,
       Body("internal",
            "veritabanı yanıt vermedi; isteğin kaydedilip kaydedilmediği bilinmiyor, aynı isteği "
            "biraz sonra yeniden gönderebilirsiniz"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null store is accepted here; the failure shows when a request needs it. Each case gets its
    // own service and application.
    auto svc = notify::NewService(c.repo, nullptr, nullptr, nullptr, notify::Limits{},
                                  log::NewCaptureLogger().logger);
    MgmtOptions o;
    o.extra = [svc](Config&, Deps& d) { d.Notify = svc; };
    Mgmt t(o);
    // All five routes are tried against each failure. The id nt_1 need not exist, since the store
    // fails before it could look for it.
    for (const auto& [method, path, body] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/api/notifications", ""},
             {"GET", "/api/notifications/nt_1", ""},
             {"POST", "/api/notifications/nt_1/read", ""},
             {"POST", "/api/notifications/nt_1/answer", R"({"answer":"Evet"})"},
             {"DELETE", "/api/notifications/nt_1", ""}}) {
      if (c.writes_only && method == "GET") continue;
      SCOPED_TRACE(method + " " + path);
      Reply r = t.As(t.plain, method, path, body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// The inbox's database steps (the page, its total, the unread and open-question counts) share
// one deadline, the store's time-out from the request's arrival, instead of a time-out each.
TEST(NotificationEndpoints, TheListsStepsShareOneDeadline) {
  using Clock = std::chrono::steady_clock;
  // Passes every call on to an in-memory store and notes the deadline of the context in the list
  // and the two counts. It also implements the two optional counting interfaces, so a service that
  // makes use of them still goes through this recorder.
  struct Recording : notify::Repository, notify::UnreadCounter, notify::PendingLister {
    Result<notify::Message> Create(const Context& ctx, const notify::Message& m) override {
      return inner->Create(ctx, m);
    }
    Result<notify::Message> Get(const Context& ctx, const std::string& id) override {
      return inner->Get(ctx, id);
    }
    Result<notify::Page> List(const Context& ctx, const std::string& user_id,
                              const notify::Filter& f) override {
      note(ctx);
      return inner->List(ctx, user_id, f);
    }
    Result<notify::Message> MarkRead(const Context& ctx, const std::string& user_id,
                                     const std::string& id, timefmt::Time at) override {
      return inner->MarkRead(ctx, user_id, id, at);
    }
    Result<notify::Answered> Answer(const Context& ctx, const std::string& user_id,
                                    const std::string& question_id, std::string_view answer,
                                    std::string_view answerer_name, timefmt::Time at) override {
      return inner->Answer(ctx, user_id, question_id, answer, answerer_name, at);
    }
    Result<int> CountPending(const Context& ctx, const std::string& user_id) override {
      note(ctx);
      return inner->CountPending(ctx, user_id);
    }
    Result<int> CountSentWindow(const Context& ctx, const std::string& user_id,
                                timefmt::Time start) override {
      return inner->CountSentWindow(ctx, user_id, start);
    }
    Error Delete(const Context& ctx, const std::string& user_id, const std::string& id) override {
      return inner->Delete(ctx, user_id, id);
    }
    int UnreadCount(const Context& ctx, const std::string& user_id) override {
      note(ctx);
      return inner->UnreadCount(ctx, user_id);
    }
    std::vector<notify::Message> PendingQuestions(const Context& ctx,
                                                  const std::string& user_id) override {
      return inner->PendingQuestions(ctx, user_id);
    }
    void note(const Context& ctx) {
      std::lock_guard lock(mu);
      // An empty optional is stored when the context has no deadline, which the checks below
      // reject.
      deadlines.push_back(ctx.Deadline());
    }
    std::shared_ptr<notify::MemoryRepository> inner = notify::NewMemoryRepository();
    std::mutex mu;
    std::vector<std::optional<Clock::time_point>> deadlines;
  };
  constexpr auto kStoreTimeout = std::chrono::seconds(2);
  auto repo = std::make_shared<Recording>();
  auto svc = notify::NewService(repo, nullptr, nullptr, nullptr, notify::Limits{},
                                log::NewCaptureLogger().logger);
  MgmtOptions o;
  // Runs just before the application is constructed, so the time-out is in the configuration it
  // starts with.
  o.extra = [svc, kStoreTimeout](Config& cfg, Deps& d) {
    cfg.StoreTimeout = kStoreTimeout;
    d.Notify = svc;
  };
  Mgmt t(o);
  // The test cannot see when the server took the request in, but it must lie between this moment
  // and the one taken after the reply; the two bound the expected deadline.
  const auto sent = Clock::now();
  Reply r = t.As(t.plain, "GET", "/api/notifications");
  const auto answered = Clock::now();
  ASSERT_EQ(r.status, 200) << r.body;
  std::lock_guard lock(repo->mu);
  // With a single entry the comparison with the first one below would hold trivially.
  ASSERT_GE(repo->deadlines.size(), 2u);
  for (const auto& d : repo->deadlines) {
    ASSERT_TRUE(d.has_value());
    // Were each step given a time-out of its own, the later ones would end later; equal time
    // points show that one deadline was passed along.
    EXPECT_EQ(*d, *repo->deadlines.front());
    // The deadline may fall short of the full two seconds by up to kAnswerRoom, hence the lower
    // bound. The upper one holds because the request cannot have arrived after its answer.
    EXPECT_GE(*d, sent + kStoreTimeout - storage::kAnswerRoom);
    EXPECT_LE(*d, answered + kStoreTimeout);
  }
}

}  // namespace
}  // namespace kuvo::api
