#include "internal/notify/notify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "internal/storage/readback.hpp"
#include "internal/storage/told.hpp"
#include "internal/tool/executor.hpp"
#include "internal/tool/test_fakes.hpp"
#include "testing/eventually.hpp"

namespace kuvo::notify {

struct MemoryRepositoryInternals {
  // The store held for reading, as another caller's read holds it.
  static std::shared_lock<WriterFirstMutex> HoldReading(MemoryRepository& repo) {
    return std::shared_lock(repo.mu_);
  }
};

struct ServiceInternals {
  // The questions with answers in flight.
  static std::size_t AnswersInFlight(Service& svc) {
    std::lock_guard lock(svc.untold_mu_);
    return svc.answering_.size();
  }
};

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const Context kCtx = Context::Background();

std::vector<std::string> fieldsOf(const Error& err) {
  std::vector<std::string> out;
  if (const auto* v = errors::As<ValidationError>(err)) {
    for (const auto& e : v->Errors) out.push_back(e.Field + ": " + e.Message);
  }
  return out;
}

TEST(NewMessage, Table) {
  const timefmt::Time t0 = timefmt::Time(std::chrono::seconds(1700000000));
  struct Case {
    std::string name, from, to, kind, text;
    std::vector<Option> options;
    std::vector<std::string> problems;  // empty: valid
    std::vector<std::string> want_options;
  } cases[] = {
      {"defaults to info", "u1", "u2", "", "  iki \t\n kelime  ", {}, {}, {}},
      {"three problems in order", "", " ", "", "ab", {},
       {"fromUserId: gönderen zorunlu", "toUserId: alıcı zorunlu",
        "text: en az 3 karakter olmalı"},
       {}},
      {"self", "u1", " u1 ", "info", "merhaba", {}, {"toUserId: kendine gönderilemez"}, {}},
      {"unknown kind", "u1", "u2", "uyarı", "merhaba", {}, {"kind: bilinmeyen tür"}, {}},
      {"1000 ş pass", "u1", "u2", "info", std::string(), {}, {}, {}},
      {"1001 fail", "u1", "u2", "info", std::string(1001, 'a'), {},
       {"text: en fazla 1000 karakter olabilir"}, {}},
      {"options deduplicated and cut at four", "u1", "u2", "question", "Geliyor musun?",
       {{"Evet", ""}, {"  Evet ", ""}, {"", ""}, {"Hayır", ""}, {"Belki", ""}, {"Sonra", ""},
        {"Asla", ""}},
       {},
       {"Evet", "Hayır", "Belki", "Sonra"}},
      {"long second option", "u1", "u2", "question", "Geliyor musun?",
       {{"Evet", ""}, {std::string(121, 'x'), ""}},
       {"options: seçenek en fazla 120 karakter olabilir"}, {}},
      {"long fifth option never looked at", "u1", "u2", "question", "Geliyor musun?",
       {{"a1", ""}, {"a2", ""}, {"a3", ""}, {"a4", ""}, {std::string(121, 'x'), ""}},
       {},
       {"a1", "a2", "a3", "a4"}},
      {"info drops options", "u1", "u2", "info", "merhaba", {{"Evet", ""}}, {}, {}},
  };
  std::string s1000;
  for (int i = 0; i < 1000; ++i) s1000 += "ş";
  cases[4].text = s1000;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = New(tc.from, "", tc.to, tc.kind, tc.text, tc.options, "", t0);
    if (!tc.problems.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(fieldsOf(m.error()), tc.problems);
      EXPECT_TRUE(errors::Is(m.error(), ErrInvalid));
      EXPECT_TRUE(m.error().Message().starts_with("notify: geçersiz bildirim: "));
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    std::vector<std::string> got;
    for (const auto& o : m->Options) got.push_back(o.Text);
    EXPECT_EQ(got, tc.want_options);
    EXPECT_TRUE(m->ID.starts_with("nt_"));
    if (m->Kind == kKindQuestion) {
      EXPECT_EQ(*m->ExpiresAt, t0 + 168h);
    } else {
      EXPECT_FALSE(m->ExpiresAt);
    }
  }
  auto info = New("u1", "", "u2", "", "  iki \t\n kelime  ", {}, "", t0);
  EXPECT_EQ(info->Kind, "info");
  EXPECT_EQ(info->Text, "iki kelime");
  auto three = New("", "", " ", "", "ab", {}, "", t0);
  EXPECT_EQ(three.error().Message(),
            "notify: geçersiz bildirim: fromUserId: gönderen zorunlu; toUserId: alıcı zorunlu; "
            "text: en az 3 karakter olmalı");
}

struct Fixture {
  Fixture() : repo(NewMemoryRepository(&clock)) {
    svc = NewService(repo, nullptr, nullptr, nullptr, Limits{}, nullptr, &clock);
  }
  timefmt::FakeClock clock;
  std::shared_ptr<MemoryRepository> repo;
  std::shared_ptr<Service> svc;
  SendRequest req(const std::string& from, const std::string& to) {
    return SendRequest{from, to, "", "bir bildirim", {}, ""};
  }
};

TEST(Service, HourlyQuotaSlides) {
  Fixture f;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(f.svc->Send(kCtx, f.req("u1", "u2")));
    f.clock.Advance(i < 19 ? 3min : 1s);  // 20 messages within 57 minutes
  }
  auto refused = f.svc->Send(kCtx, f.req("u1", "u2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(fieldsOf(refused.error()),
            std::vector<std::string>{"text: saatte en fazla 20 bildirim gönderebilirsin (bu "
                                     "saatte 20 kullanıldı); birazdan tekrar dene"});
  // The first message leaves the window an hour after it was made.
  f.clock.Advance(3min);
  EXPECT_TRUE(f.svc->Send(kCtx, f.req("u1", "u2")));
  auto blank = f.svc->Send(kCtx, f.req("  ", "u2"));
  EXPECT_EQ(fieldsOf(blank.error()), std::vector<std::string>{"from: gönderen belirtilmeli"});
}

TEST(Service, SendToManyAllOrNone) {
  Fixture f;
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(f.svc->Send(kCtx, f.req("u1", "u9")));
  auto three = f.svc->SendToMany(kCtx, {"u2", "u3", "u4"}, f.req("u1", ""));
  ASSERT_FALSE(three);
  EXPECT_EQ(f.repo->CountSentWindow(kCtx, "u1", timefmt::kZeroTime).value(), 18);
  auto two = f.svc->SendToMany(kCtx, {"u2", "u1"}, f.req("u1", ""));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->Sent.size(), 1u);
  EXPECT_EQ(two->Failures.at("u1"),
            "notify: geçersiz bildirim: toUserId: kendine gönderilemez");

  Fixture g;
  std::vector<std::string> eleven(11, "u2");
  auto many = g.svc->SendToMany(kCtx, eleven, g.req("u1", ""));
  EXPECT_EQ(fieldsOf(many.error()), std::vector<std::string>{"to: en fazla 10 alıcı seçilebilir"});
  EXPECT_EQ(fieldsOf(g.svc->SendToMany(kCtx, {}, g.req("u1", "")).error()),
            std::vector<std::string>{"to: alıcı listesi boş"});
}

// A list that reached nobody fails as a whole, whatever refused its receivers, naming each one
// once, in the order given, with its own reason; nothing is stored.
TEST(Service, AListThatReachedNobodyFails) {
  const std::string self = "notify: geçersiz bildirim: toUserId: kendine gönderilemez";
  const std::string short_text = "notify: geçersiz bildirim: text: en az 3 karakter olmalı";
  struct Case {
    std::string name;
    std::vector<std::string> to;
    std::string text;
    std::string want;
  } cases[] = {
      {"the sender alone", {"u1", "u1"}, "bir bildirim",
       "hiçbir alıcıya gönderilemedi: \"u1\": " + self},
      {"a text too short for anyone", {"u3", "u2"}, "ab",
       "hiçbir alıcıya gönderilemedi: \"u3\": " + short_text + "; \"u2\": " + short_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    SendRequest req = f.req("u1", "");
    req.Text = c.text;
    auto r = f.svc->SendToMany(kCtx, c.to, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalid));
    EXPECT_EQ(f.repo->CountSentWindow(kCtx, "u1", timefmt::kZeroTime).value(), 0);
  }
}

TEST(Service, OpenQuestionLimitPerReceiver) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    auto q = f.svc->Ask(kCtx, f.req("a" + std::to_string(i), "bob"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Kind, "question");
    ids.push_back(q->ID);
  }
  auto eleventh = f.svc->Ask(kCtx, f.req("u1", "bob"));
  EXPECT_EQ(fieldsOf(eleventh.error()),
            std::vector<std::string>{
                "to: bu kullanıcının yanıt bekleyen 10 sorusu var (en fazla 10); önce yanıtlanmalı"});
  ASSERT_TRUE(f.svc->Answer(kCtx, "bob", ids[0], "tamam"));
  EXPECT_TRUE(f.svc->Ask(kCtx, f.req("u1", "bob")));
}

// What the asker is told: the receiver and kind of every message delivered.
struct Recorder : Sink {
  void Deliver(const std::string& receiver, const Message& m) override {
    std::lock_guard lock(mu);
    got.emplace_back(receiver, m.Kind);
  }
  std::vector<std::pair<std::string, std::string>> delivered() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
};

const std::pair<std::string, std::string> kAnswerToAlice{"alice", "answer"};

// The log lines that tell of an answer.
std::size_t answersLogged(const log::CaptureSink& sink) {
  std::size_t n = 0;
  for (const auto& line : sink.Lines()) n += line.find("bildirim sorusu yanıtlandı") != line.npos;
  return n;
}

// Racing answers to one question: different answers have one winner and the others are
// refused; the same answer is given to all of them, stored by one. Either way the asker is
// told once.
TEST(Service, AnswerRaceHasOneWinnerAndReachesTheAskerOnce) {
  for (const bool same : {false, true}) {
    SCOPED_TRACE(same ? "the same answer" : "different answers");
    Fixture f;
    auto q = f.svc->Ask(kCtx, f.req("alice", "bob"));
    ASSERT_TRUE(q);
    auto sink = std::make_shared<Recorder>();  // of what the answers tell
    f.svc->SetSink(sink);
    std::atomic<int> answered{0}, stored{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        auto r = f.svc->Answer(kCtx, "bob", q->ID, same ? "evet" : "yanıt " + std::to_string(i));
        if (r) {
          ++answered;
          stored += r->Stored;
        } else if (fieldsOf(r.error()) ==
                   std::vector<std::string>{"questionId: soru zaten yanıtlandı"}) {
          ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), same ? 16 : 1);
    EXPECT_EQ(refused.load(), same ? 0 : 15);
    EXPECT_EQ(stored.load(), 1);
    auto sent = f.repo->List(kCtx, "alice", Filter{.Box = "sent", .Kind = "answer"});
    ASSERT_EQ(sent->Messages.size(), 1u);
    EXPECT_THAT(sink->delivered(), ::testing::ElementsAre(kAnswerToAlice));
  }
}

// The same answer sent again gets the kept one and tells nobody: not the asker's sockets, not
// the log. Another answer is still refused, and tells nobody either.
TEST(Service, AnAnswerSentAgainTellsTheAskerOnce) {
  Fixture f;
  auto cap = log::NewCaptureLogger();
  f.svc = NewService(f.repo, nullptr, nullptr, nullptr, Limits{}, cap.logger, &f.clock);
  auto q = f.svc->Ask(kCtx, f.req("alice", "bob"));
  ASSERT_TRUE(q);
  auto sink = std::make_shared<Recorder>();
  f.svc->SetSink(sink);

  auto first = f.svc->Answer(kCtx, "bob", q->ID, "Evet");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Stored);
  for (int i = 0; i < 10; ++i) {
    f.clock.Advance(1s);
    auto again = f.svc->Answer(kCtx, "bob", q->ID, i % 2 ? " Evet\n" : "Evet");
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(again->Stored);
    EXPECT_EQ(nlohmann::ordered_json(again->Answer), nlohmann::ordered_json(first->Answer));
    EXPECT_EQ(nlohmann::ordered_json(again->Question), nlohmann::ordered_json(first->Question));
  }
  auto other = f.svc->Answer(kCtx, "bob", q->ID, "Hayır");
  ASSERT_FALSE(other);
  EXPECT_EQ(fieldsOf(other.error()),
            std::vector<std::string>{"questionId: soru zaten yanıtlandı"});

  EXPECT_THAT(sink->delivered(), ::testing::ElementsAre(kAnswerToAlice));
  EXPECT_EQ(answersLogged(*cap.sink), 1u);
}

// The in-memory store behind the test stores below, which change what they need of it.
class storeOver : public Repository {
 public:
  explicit storeOver(std::shared_ptr<MemoryRepository> mem) : mem_(std::move(mem)) {}
  Result<Message> Create(const Context& ctx, const Message& m) override {
    return mem_->Create(ctx, m);
  }
  Result<Message> Get(const Context& ctx, const std::string& id) override {
    return mem_->Get(ctx, id);
  }
  Result<Page> List(const Context& ctx, const std::string& user, const Filter& f) override {
    return mem_->List(ctx, user, f);
  }
  Result<Message> MarkRead(const Context& ctx, const std::string& user, const std::string& id,
                           timefmt::Time at) override {
    return mem_->MarkRead(ctx, user, id, at);
  }
  Result<Answered> Answer(const Context& ctx, const std::string& user, const std::string& id,
                          std::string_view answer, std::string_view name,
                          timefmt::Time at) override {
    return mem_->Answer(ctx, user, id, answer, name, at);
  }
  Result<int> CountPending(const Context& ctx, const std::string& user) override {
    return mem_->CountPending(ctx, user);
  }
  Result<int> CountSentWindow(const Context& ctx, const std::string& user,
                              timefmt::Time start) override {
    return mem_->CountSentWindow(ctx, user, start);
  }
  Error Delete(const Context& ctx, const std::string& user, const std::string& id) override {
    return mem_->Delete(ctx, user, id);
  }

 protected:
  std::shared_ptr<MemoryRepository> mem_;
};

// A store as the database is: a call whose deadline has passed fails at once, without a word to
// the database. The next `lose` creates are stored and answered as of unknown outcome, as a
// database's whose reply is lost; a create of an id taken is refused.
class deadlineStore final : public storeOver {
 public:
  using storeOver::storeOver;
  Result<Message> Create(const Context& ctx, const Message& m) override {
    if (Error e = ctx.Err()) return Fail(e);
    ++creates;
    if (mem_->Get(ctx, m.ID)) return Fail(errors::WithCause("id alınmış", ErrDuplicateID));
    auto stored = mem_->Create(ctx, m);
    if (stored && lose > 0) {
      --lose;
      return Fail(storage::NotFoundYet(errors::WithCause("yanıt gelmedi", storage::ErrNoReply)));
    }
    return stored;
  }
  int lose = 0;
  int creates = 0;
  // The next `lose_answers` answers are stored and answered as of unknown outcome.
  std::atomic<int> lose_answers = 0;
  Result<Answered> Answer(const Context& ctx, const std::string& user, const std::string& id,
                          std::string_view answer, std::string_view name,
                          timefmt::Time at) override {
    if (Error e = ctx.Err()) return Fail(e);
    auto done = mem_->Answer(ctx, user, id, answer, name, at);
    if (done && lose_answers > 0) {
      --lose_answers;
      return Fail(storage::NotFoundYet(errors::WithCause("yanıt gelmedi", storage::ErrNoReply)));
    }
    return done;
  }
};

// An answer told unknown told the asker nothing, though it was stored: the same answer sent
// again finds it kept and tells the asker, once, however many copies race; later copies tell
// nobody.
TEST(Service, AnAnswerToldUnknownIsToldByTheFirstCopyThatFindsItKept) {
  timefmt::FakeClock clock;
  auto mem = NewMemoryRepository(&clock);
  auto store = std::make_shared<deadlineStore>(mem);
  auto svc = NewService(store, nullptr, nullptr, nullptr, Limits{},
                        log::NewCaptureLogger().logger, &clock);
  auto q = svc->Ask(kCtx, SendRequest{"alice", "bob", "", "Yarın gelir misin?", {}, ""});
  ASSERT_TRUE(q) << q.error().Message();
  auto sink = std::make_shared<Recorder>();
  svc->SetSink(sink);

  store->lose_answers = 1;
  auto first = svc->Answer(kCtx, "bob", q->ID, "evet");
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), storage::ErrOutcomeUnknown)) << first.error().Message();
  EXPECT_TRUE(sink->delivered().empty());

  std::atomic<int> answered{0}, stored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = svc->Answer(kCtx, "bob", q->ID, "evet");
      answered += r.has_value();
      stored += r && r->Stored;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(stored.load(), 1);
  auto later = svc->Answer(kCtx, "bob", q->ID, "evet");
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_FALSE(later->Stored);
  EXPECT_THAT(sink->delivered(), ::testing::ElementsAre(kAnswerToAlice));
}

// A store whose first answer after `pass` is stored and then held, its reply lost, until the
// test lets it answer as of unknown outcome; other answers go through at once.
class heldAnswerStore final : public storeOver {
 public:
  using storeOver::storeOver;
  Result<Answered> Answer(const Context& ctx, const std::string& user, const std::string& id,
                          std::string_view answer, std::string_view name,
                          timefmt::Time at) override {
    auto done = mem_->Answer(ctx, user, id, answer, name, at);
    if (passed_++ >= pass && !held_.exchange(true)) {
      stored_.set_value();
      release_.get_future().wait();
      return Fail(storage::NotFoundYet(errors::WithCause("yanıt gelmedi", storage::ErrNoReply)));
    }
    return done;
  }
  void waitStored() { stored_future_.wait(); }
  void release() { release_.set_value(); }
  int pass = 0;  // set before the first answer

 private:
  std::atomic<int> passed_{0};
  std::atomic<bool> held_{false};
  std::promise<void> stored_;
  std::future<void> stored_future_ = stored_.get_future();
  std::promise<void> release_;
};

// Alice's question to bob, asked through a service over a test store (made over the in-memory
// one), with a sink and a log that record what the answers tell.
template <class Store>
struct AskedOver {
  AskedOver()
      : store(std::make_shared<Store>(NewMemoryRepository(&clock))),
        svc(NewService(store, nullptr, nullptr, nullptr, Limits{}, cap.logger, &clock)) {
    auto asked = svc->Ask(kCtx, SendRequest{"alice", "bob", "", "Yarın gelir misin?", {}, ""});
    EXPECT_TRUE(asked) << asked.error().Message();
    if (asked) q = *asked;
    svc->SetSink(sink);
  }
  timefmt::FakeClock clock;
  log::Capture cap = log::NewCaptureLogger();
  std::shared_ptr<Store> store;
  std::shared_ptr<Service> svc;
  Message q;
  std::shared_ptr<Recorder> sink = std::make_shared<Recorder>();
};

// An answer told unknown whose copy, sent meanwhile, finds it kept and finishes first: the
// unknown one settles last and tells the asker, once, with what the copy found; later copies
// tell nobody. A copy of another text is no copy of it.
TEST(Service, AnAnswerToldUnknownThatItsCopyOvertakesIsToldOnce) {
  AskedOver<heldAnswerStore> f;

  Result<Answered> first = Fail(errors::New("çalışmadı"));
  std::thread slow([&] { first = f.svc->Answer(kCtx, "bob", f.q.ID, "evet"); });
  f.store->waitStored();
  auto other = f.svc->Answer(kCtx, "bob", f.q.ID, "hayır");
  ASSERT_FALSE(other);
  EXPECT_EQ(fieldsOf(other.error()),
            std::vector<std::string>{"questionId: soru zaten yanıtlandı"});
  auto copy = f.svc->Answer(kCtx, "bob", f.q.ID, "evet");
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_FALSE(copy->Stored);
  EXPECT_TRUE(f.sink->delivered().empty());
  f.store->release();
  slow.join();

  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Stored);
  EXPECT_EQ(first->Answer.AnswerText, "evet");
  EXPECT_THAT(f.sink->delivered(), ::testing::ElementsAre(kAnswerToAlice));
  EXPECT_EQ(answersLogged(*f.cap.sink), 1u);
  auto later = f.svc->Answer(kCtx, "bob", f.q.ID, "evet");
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_FALSE(later->Stored);
  EXPECT_THAT(f.sink->delivered(), ::testing::ElementsAre(kAnswerToAlice));
}

// An answer stored and told, then resent twice: one resend is told unknown (its reply lost), the
// other finds the answer kept, finishing first or only after the unknown one. Neither stored
// anything and the asker was told already: both tell nobody and neither is Stored, and later
// resends tell nobody either. (Each call is a moment later than the one before, as on any real
// clock: the kept answer carries the time of the call that wrote it.)
TEST(Service, AResendOfAnAnswerToldBeforeTellsNobodyEvenWhenToldUnknown) {
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "the two resends at once" : "one after the other");
    AskedOver<heldAnswerStore> f;
    f.store->pass = 1;
    auto first = f.svc->Answer(kCtx, "bob", f.q.ID, "evet");
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_TRUE(first->Stored);

    f.clock.Advance(1s);
    Result<Answered> unknown = Fail(errors::New("çalışmadı"));
    std::thread slow([&] { unknown = f.svc->Answer(kCtx, "bob", f.q.ID, "evet"); });
    f.store->waitStored();
    if (!at_once) {
      f.store->release();
      slow.join();
      ASSERT_FALSE(unknown);
      EXPECT_TRUE(errors::Is(unknown.error(), storage::ErrOutcomeUnknown));
    }
    f.clock.Advance(1s);
    auto found = f.svc->Answer(kCtx, "bob", f.q.ID, "evet");
    EXPECT_TRUE(found && !found->Stored) << (found ? "Stored" : found.error().Message());
    if (at_once) {
      f.store->release();
      slow.join();
      // It meets the answer a copy found kept: the same answer, kept before it.
      ASSERT_TRUE(unknown) << unknown.error().Message();
      EXPECT_FALSE(unknown->Stored);
      EXPECT_EQ(unknown->Answer.ID, first->Answer.ID);
    }
    f.clock.Advance(1s);
    auto later = f.svc->Answer(kCtx, "bob", f.q.ID, "evet");
    ASSERT_TRUE(later) << later.error().Message();
    EXPECT_FALSE(later->Stored);

    EXPECT_THAT(f.sink->delivered(), ::testing::ElementsAre(kAnswerToAlice));
    EXPECT_EQ(answersLogged(*f.cap.sink), 1u);
  }
}

// A store call that throws takes its answer's bookkeeping with it: no call stays counted in
// flight, whichever way the call leaves.
TEST(Service, AnAnswerThatThrowsLeavesNoCallInFlight) {
  class throwingStore final : public storeOver {
   public:
    using storeOver::storeOver;
    Result<Answered> Answer(const Context&, const std::string&, const std::string&,
                            std::string_view, std::string_view, timefmt::Time) override {
      throw std::runtime_error("depo çöktü");
    }
  };
  timefmt::FakeClock clock;
  auto svc = NewService(std::make_shared<throwingStore>(NewMemoryRepository(&clock)), nullptr,
                        nullptr, nullptr, Limits{}, log::NewCaptureLogger().logger, &clock);
  auto q = svc->Ask(kCtx, SendRequest{"alice", "bob", "", "Yarın gelir misin?", {}, ""});
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_THROW((void)svc->Answer(kCtx, "bob", q->ID, "evet"), std::runtime_error);
  EXPECT_EQ(ServiceInternals::AnswersInFlight(*svc), 0u);
}

// The name lookup of an answer fails as a database that does not answer makes it fail: after
// the time the answer had, or early, as unreachable. The answer is then not waited for again.
TEST(Service, AnAnswerWaitsOnceForADatabaseThatDoesNotAnswer) {
  const Error unreachable = errors::New("depoya ulaşılamıyor");
  struct stalledNames : UserResolver {
    Result<std::string> DisplayName(const Context& ctx, const std::string&) override {
      if (stall == std::chrono::milliseconds::zero()) return std::string("Bora");
      given_deadline = ctx.Deadline().has_value();
      std::this_thread::sleep_for(stall);  // a store that gives up only after its own time-out
      return Fail(failure);
    }
    std::chrono::milliseconds stall{0};
    Error failure;
    bool given_deadline = false;
  };
  struct Case {
    std::string name;
    std::chrono::milliseconds stall;  // how long the lookup waits, ignoring its deadline
    Error failure;                    // and how it then fails
    Error want;                       // what the answer fails with
  };
  const Case cases[] = {
      {"after the deadline", 200ms, errors::New("zaman aşımı"), ErrDeadlineExceeded},
      {"early, unreachable", 1ms, errors::Wrap(unreachable, "kullanıcı okunamadı"), unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timefmt::FakeClock clock;
    auto mem = NewMemoryRepository(&clock);
    auto names = std::make_shared<stalledNames>();
    auto svc = NewService(std::make_shared<deadlineStore>(mem), names, nullptr, nullptr, Limits{},
                          log::NewCaptureLogger().logger, &clock);
    auto q = svc->Ask(kCtx, SendRequest{"ayse", "bora", "", "Geliyor musun?", {}, ""});
    ASSERT_TRUE(q) << q.error().Message();
    // Set for the answer alone: the question's steps share its bound too.
    svc->SetStoreOutage(StoreOutage{50ms, unreachable});

    names->stall = c.stall;
    names->failure = c.failure;
    auto r = svc->Answer(kCtx, "bora", q->ID, "evet");
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), c.want)) << r.error().Message();
    EXPECT_TRUE(names->given_deadline);
    EXPECT_FALSE(mem->Get(kCtx, q->ID)->AnsweredAt);
  }
}

// People with the ids given (u1, u2 and u3 unless told), whose usernames are not ids.
struct Accounts : Recipients {
  Result<std::vector<UserRef>> Resolve(const Context&,
                                       const std::vector<std::string>& ids) override {
    std::vector<UserRef> out;
    for (const auto& id : ids) {
      if (known.contains(id)) out.push_back({id, "Kişi " + id, "k" + id});
    }
    return out;
  }
  Result<std::vector<UserRef>> Search(const Context&, const std::string&, int) override {
    return std::vector<UserRef>{};
  }
  std::set<std::string> known{"u1", "u2", "u3"};
};

// A message or question whose store answered unknown, though it was stored, fails as unknown;
// sent again, it is found and answered as sent, counted neither against the sender's hourly
// quota nor the receiver's open questions again, and kept once. The tools tell the unknown
// answer in the storage's words, keeping its cause. So does a list whose only message that could
// be kept is that one, whatever refusals stand beside it: it may have reached someone, so it is
// told neither sent nor failed; sent again, it is sent with the refusals in `failed`.
TEST(Service, ASendAnsweredUnknownAndSentAgainIsKeptOnce) {
  for (const std::string variant : {"notification", "question", "list"}) {
    SCOPED_TRACE(variant);
    const bool question = variant == "question";
    timefmt::FakeClock clock;
    auto mem = NewMemoryRepository(&clock);
    auto store = std::make_shared<deadlineStore>(mem);
    auto people = std::make_shared<Accounts>();
    people->known = {"ayse", "bora", "cem"};
    auto svc = NewService(store, nullptr, people, nullptr, Limits{}, log::NewCaptureLogger().logger,
                          &clock);
    svc->SetKnownReceiversOnly(variant == "list");
    std::map<std::string, ToolDef> defs;
    for (auto& d : ToolSet(svc).Definitions()) defs[d.Tool.Name] = d;
    const std::string tool = question ? "notify.ask" : "notify.send";
    auto call = [&](const std::string& text) {
      tool::Tool t = defs.at(tool).Tool;
      t.Config = json{{"userId", "ayse"}, {"conversationId", "conv_1"}};
      json in = {{"to", "bora"}, {"text", text}};
      if (variant == "list") in = {{"toMany", {"kimse", "bora"}}, {"text", text}};
      return defs.at(tool).Handler(kCtx, t, in);
    };
    // The sender's last send of the hour, and the receiver's last open question.
    for (int i = 0; i < 9; ++i) {
      ASSERT_TRUE(svc->Ask(kCtx, SendRequest{"ayse", "bora", "", "Soru " + std::to_string(i)}));
    }
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(svc->Send(kCtx, SendRequest{"ayse", "cem", "", "Not"}));
    }

    store->lose = 1;
    auto first = call("Yarın gelir misin?");
    ASSERT_FALSE(first);
    EXPECT_TRUE(errors::Is(first.error(), storage::ErrOutcomeUnknown)) << first.error().Message();
    const auto* f = errors::As<tool::FailedError>(first.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Reason, storage::ErrOutcomeUnknown.Message());

    const int creates = store->creates;
    auto again = call("Yarın gelir misin?");
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(store->creates, creates) << "found stored, it is not stored again";
    auto sent = mem->List(kCtx, "ayse", Filter{.Box = "sent"});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Total, 20);
    EXPECT_EQ(mem->CountPending(kCtx, "bora").value(), question ? 10 : 9);
    const std::string id = question ? (*again)["questionId"] : (*again)["sent"][0]["id"];
    EXPECT_EQ(mem->Get(kCtx, id)->Text, "Yarın gelir misin?");
    if (variant == "list") {
      EXPECT_EQ((*again)["count"], 1);
      EXPECT_EQ((*again)["failed"].size(), 1u);
      EXPECT_TRUE((*again)["failed"].contains("kimse")) << *again;
    }
    // Found, it is forgotten: the same text once more is a new message, past the quota.
    auto third = call("Yarın gelir misin?");
    ASSERT_FALSE(third);
    EXPECT_FALSE(errors::Is(third.error(), storage::ErrOutcomeUnknown));
  }
}

TEST(MemoryRepository, EdgeCases) {
  Fixture f;
  auto info = f.svc->Send(kCtx, f.req("alice", "bob"));
  auto q = f.svc->Ask(kCtx, f.req("alice", "bob"));
  ASSERT_TRUE(info && q);

  // Marked read twice: the first time stays.
  const auto first = f.clock.Now();
  ASSERT_TRUE(f.svc->MarkRead(kCtx, "bob", info->ID));
  f.clock.Advance(1min);
  EXPECT_EQ(*f.svc->MarkRead(kCtx, "bob", info->ID)->ReadAt, first);
  EXPECT_TRUE(errors::Is(f.svc->MarkRead(kCtx, "alice", info->ID).error(), ErrNotOwner));

  EXPECT_EQ(fieldsOf(f.svc->Answer(kCtx, "bob", info->ID, "x").error()),
            std::vector<std::string>{"questionId: bu bir soru değil"});
  EXPECT_TRUE(errors::Is(f.svc->Answer(kCtx, "carol", q->ID, "x").error(), ErrNotOwner));
  EXPECT_EQ(fieldsOf(f.svc->Answer(kCtx, "bob", "nt_yok", "  ").error()),
            std::vector<std::string>{"answer: yanıt boş olamaz"});
  EXPECT_TRUE(errors::Is(f.svc->Answer(kCtx, "bob", "nt_yok", "x").error(), ErrNotFound));

  // Paging past the end keeps the true total.
  auto page = f.repo->List(kCtx, "bob", Filter{.Offset = 5});
  EXPECT_TRUE(page->Messages.empty());
  EXPECT_EQ(page->Total, 2);

  // An expired question cannot be answered, is still readable until a listing purges it.
  f.clock.Advance(168h);
  EXPECT_TRUE(errors::Is(f.svc->Answer(kCtx, "bob", q->ID, "geç").error(), ErrNotFound));
  EXPECT_TRUE(f.repo->Get(kCtx, q->ID));
  EXPECT_EQ(f.repo->CountPending(kCtx, "bob").value(), 0);
  EXPECT_EQ(f.repo->List(kCtx, "alice", Filter{.Box = "sent"})->Total, 1);
  EXPECT_TRUE(errors::Is(f.repo->Get(kCtx, q->ID).error(), ErrNotFound));

  // Deleted by its sender, a message leaves the receiver's inbox too.
  EXPECT_TRUE(errors::Is(f.svc->Delete(kCtx, "carol", info->ID), ErrNotOwner));
  EXPECT_FALSE(f.svc->Delete(kCtx, "alice", info->ID));
  EXPECT_EQ(f.repo->List(kCtx, "bob", Filter{})->Total, 0);
}

TEST(MemoryRepository, OrderOfEqualTimesAndBoxes) {
  Fixture f;
  Message a = *New("alice", "", "bob", "question", "birinci soru", {}, "", f.clock.Now());
  Message b = a;
  a.ID = "nt_aaa";
  b.ID = "nt_bbb";
  ASSERT_TRUE(f.repo->Create(kCtx, a));
  ASSERT_TRUE(f.repo->Create(kCtx, b));
  auto listed = f.repo->List(kCtx, "bob", Filter{});
  EXPECT_EQ(listed->Messages.front().ID, "nt_bbb");
  auto pending = f.repo->PendingQuestions(kCtx, "bob");
  EXPECT_EQ(pending.front().ID, "nt_aaa");
  // An answer shows in both parties' sent boxes and in nobody's inbox.
  ASSERT_TRUE(f.svc->Answer(kCtx, "bob", "nt_aaa", "evet"));
  EXPECT_EQ(f.repo->List(kCtx, "alice", Filter{.Box = "sent", .Kind = "answer"})->Total, 1);
  EXPECT_EQ(f.repo->List(kCtx, "bob", Filter{.Box = "sent", .Kind = "answer"})->Total, 1);
  EXPECT_EQ(f.repo->List(kCtx, "alice", Filter{.Kind = "answer"})->Total, 0);
  EXPECT_EQ(f.repo->List(kCtx, "bob", Filter{.Kind = "answer"})->Total, 0);
  EXPECT_EQ(f.svc->Unread(kCtx, "bob"), 1);  // the answered question was marked read
  EXPECT_EQ(f.svc->PendingQuestions(kCtx, "bob").size(), 1u);
}

// Listing and reading one's messages needs the store only for reading while nothing has
// expired, so other callers' reads meanwhile hold none of it up; a purge that is due waits its
// turn like any write.
TEST(MemoryRepository, AListingDoesNotTakeTheStoreToItself) {
  Fixture f;
  ASSERT_TRUE(f.svc->Send(kCtx, f.req("alice", "bob")));
  ASSERT_TRUE(f.svc->Ask(kCtx, f.req("alice", "carol")));
  auto reading = MemoryRepositoryInternals::HoldReading(*f.repo);
  auto reads = std::async(std::launch::async, [&]() -> std::string {
    if (f.repo->List(kCtx, "bob", Filter{})->Total != 1) return "list";
    if (f.repo->PendingQuestions(kCtx, "carol").size() != 1) return "pending";
    if (f.svc->Unread(kCtx, "bob") != 1) return "unread";
    if (*f.repo->CountSentWindow(kCtx, "alice", f.clock.Now() - 1h) != 2) return "sent";
    return "";
  });
  const bool passed = testing::Finishes(reads);
  reading.unlock();
  ASSERT_TRUE(passed) << "a listing waited for another caller's read";
  EXPECT_EQ(reads.get(), "");

  // Once the question has expired, a listing takes it out.
  f.clock.Advance(169h);
  EXPECT_EQ(f.repo->List(kCtx, "carol", Filter{})->Total, 0);
  EXPECT_EQ(f.repo->List(kCtx, "alice", Filter{.Box = "sent"})->Total, 1);
}

// ---- tools ----

struct Users : Recipients {
  Result<std::vector<UserRef>> Resolve(const Context&, const std::vector<std::string>&) override {
    return std::vector<UserRef>{};
  }
  Result<std::vector<UserRef>> Search(const Context&, const std::string& q, int limit) override {
    last_limit = limit;
    if (q == "hiç") return std::vector<UserRef>{};
    return std::vector<UserRef>{{"u2", "Bora", "bora", false}};
  }
  int last_limit = 0;
};

struct Tools {
  Tools() : repo(NewMemoryRepository(&clock)), users(std::make_shared<Users>()) {
    svc = NewService(repo, nullptr, users, nullptr, Limits{}, nullptr, &clock);
    for (auto& d : ToolSet(svc).Definitions()) defs[d.Tool.Name] = d;
  }
  Result<json> Call(const std::string& name, json input, const std::string& caller = "u1") {
    tool::Tool t = defs.at(name).Tool;
    t.Config = json::object();
    if (!caller.empty()) t.Config["userId"] = caller;
    return defs.at(name).Handler(kCtx, t, input);
  }
  std::string Reason(const Result<json>& r) {
    const auto* f = errors::As<tool::FailedError>(r.error());
    return f ? f->Reason : r.error().Message();
  }
  timefmt::FakeClock clock;
  std::shared_ptr<MemoryRepository> repo;
  std::shared_ptr<Users> users;
  std::shared_ptr<Service> svc;
  std::map<std::string, ToolDef> defs;
};

TEST(NotifyTools, DefinitionsAndCallerRequired) {
  Tools t;
  std::vector<std::string> names;
  for (auto& d : ToolSet(t.svc).Definitions()) names.push_back(d.Tool.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"notify.send", "notify.ask", "notify.answers",
                                             "notify.users"}));
  auto no_search = NewService(t.repo, nullptr, nullptr, nullptr, Limits{});
  EXPECT_EQ(ToolSet(no_search).Definitions().size(), 3u);
  EXPECT_TRUE(ToolSet(nullptr).Definitions().empty());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto r = t.Call(name, {{"to", "u2"}, {"text", "merhaba"}, {"query", "bo"}}, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(t.Reason(r),
              "gönderen kullanıcı bilinmiyor (tool kullanıcı bağlamı olmadan çalıştırıldı)");
  }
}

// Run by the executor, a sending tool's store steps end within the store's time-out of the
// call's start, however long looking the tool record up took, as every other write's do.
TEST(NotifyTools, SendingToolsEndTheirStoreStepsWithinTheTimeOutOfTheCall) {
  // Notes the deadline of the sender's name lookup, one of a send's store steps, and the
  // thread it ran on.
  struct Names : UserResolver {
    Result<std::string> DisplayName(const Context& ctx, const std::string&) override {
      deadline = ctx.Deadline();
      threads.insert(::gettid());
      return std::string("Ada");
    }
    std::optional<Context::Clock::time_point> deadline;
    std::set<pid_t> threads;
  };
  constexpr auto kStoreTimeout = 2s;
  auto names = std::make_shared<Names>();
  auto svc = NewService(NewMemoryRepository(), names, nullptr, nullptr, Limits{},
                        log::NewCaptureLogger().logger);
  svc->SetStoreOutage(StoreOutage{kStoreTimeout, storage::ErrUnavailable});
  auto slow = std::make_shared<tool::testing::SlowLookups>();
  auto registry = tool::NewRegistry(slow, nullptr);
  for (const auto& d : ToolSet(svc).Definitions()) {
    ASSERT_TRUE(registry->EnsureBuiltin(kCtx, d.Handler, true, d.Tool));
  }
  auto exec = tool::NewExecutor(registry, nullptr, nullptr, nullptr, 0s, 1,
                                log::NewCaptureLogger().logger);
  const auto within = storage::StepsWithin(kStoreTimeout);
  for (const char* name : {"notify.send", "notify.ask"}) {
    SCOPED_TRACE(name);
    names->deadline.reset();
    slow->delay = 300ms;
    const auto before = Context::Clock::now();
    auto got = exec->Execute(kCtx, tool::ExecuteRequest{.Ref = name,
                                                        .Input = {{"to", "u2"},
                                                                  {"text", "Rapor hazır mı?"}},
                                                        .UserID = "u1"});
    slow->delay = 0ms;
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(names->deadline.has_value());
    EXPECT_GE(*names->deadline, before + within);
    EXPECT_LE(*names->deadline, slow->began + within);
  }
  // The executor's handler threads leave on their own once it is gone. The test ends only when
  // those that sent have left, so that the process's exit never meets one halfway through
  // releasing its random source's state, which would be reported as a leak.
  exec.reset();
  for (pid_t tid : names->threads) {
    EXPECT_TRUE(testing::Eventually([tid] {
      return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
    }));
  }
}

TEST(NotifyTools, UsersSearch) {
  Tools t;
  auto found = t.Call("notify.users", {{"query", "bo"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(t.users->last_limit, 5);
  EXPECT_EQ((*found)["users"], json::parse(R"([{"id":"u2","displayName":"Bora"}])"));
  ASSERT_TRUE(t.Call("notify.users", {{"query", "bo"}, {"limit", 20}}));
  EXPECT_EQ(t.users->last_limit, 20);
  ASSERT_TRUE(t.Call("notify.users", {{"query", "bo"}, {"limit", 20.0}}));
  EXPECT_EQ(t.users->last_limit, 20);
  auto none = t.Call("notify.users", {{"query", "hiç"}});
  EXPECT_EQ((*none)["count"], 0);
  EXPECT_TRUE(none->contains("message"));
  EXPECT_EQ(t.Reason(t.Call("notify.users", {{"query", "  "}})), "query alanı zorunludur");
}

TEST(NotifyTools, SendReceivers) {
  Tools t;
  auto self = t.Call("notify.send", {{"to", "u1"}, {"text", "merhaba"}});
  EXPECT_TRUE(t.Reason(self).starts_with(
      "kendine bildirim gönderilemez (gönderen ve alıcı aynı kullanıcı: \"u1\")"));
  auto to_many = t.Call("notify.send", {{"to", "u1"}, {"text", "merhaba"}, {"toMany", {"u2"}}});
  ASSERT_TRUE(to_many);
  EXPECT_EQ((*to_many)["count"], 1);
  EXPECT_EQ((*to_many)["sent"][0]["to"], "u2");
  auto blanks = t.Call("notify.send", {{"text", "merhaba"}, {"toMany", {"u2", " ", "u3"}}});
  EXPECT_EQ((*blanks)["count"], 2);
  auto dup = t.Call("notify.send", {{"to", "u2"}, {"text", "merhaba"}, {"toMany", {"u2", "u3"}}});
  EXPECT_EQ((*dup)["count"], 3);
  auto only_self = t.Call("notify.send", {{"text", "merhaba"}, {"toMany", {"u1"}}});
  EXPECT_EQ(t.Reason(only_self), "notify: geçersiz bildirim: to: alıcı listesi boş");
  auto one = t.Call("notify.send", {{"to", "u2"}, {"text", "merhaba"}});
  EXPECT_EQ((*one)["sent"][0]["kind"], "info");
}

TEST(NotifyTools, AskThenAnswers) {
  Tools t;
  auto asked = t.Call("notify.ask",
                      {{"to", "u2"}, {"text", "Geliyor musun?"}, {"options", {"Evet", "Hayır", " ", "Belki"}}});
  ASSERT_TRUE(asked);
  const std::string qid = (*asked)["questionId"];
  auto q = t.repo->Get(kCtx, qid);
  ASSERT_EQ(q->Options.size(), 3u);
  auto self = t.Call("notify.ask", {{"to", "u1"}, {"text", "Geliyor musun?"}});
  EXPECT_EQ(t.Reason(self), "notify: geçersiz bildirim: toUserId: kendine gönderilemez");
  auto none = t.Call("notify.answers", json::object());
  EXPECT_EQ((*none)["count"], 0);
  EXPECT_EQ((*none)["message"], "henüz cevap yok. SORUYU TEKRAR SORMA; bir sonraki turda yine bak.");
  ASSERT_TRUE(t.svc->Answer(kCtx, "u2", qid, "Evet"));
  auto got = t.Call("notify.answers", json::object());
  ASSERT_EQ((*got)["count"], 1);
  EXPECT_EQ((*got)["results"][0]["question"], "Geliyor musun?");
  EXPECT_EQ((*got)["results"][0]["answer"], "Evet");
  EXPECT_EQ((*got)["results"][0]["from"], "u2");
}

// With accounts on, a receiver who is nobody (an id no account has, or a username) is refused
// in words that send the model to notify.users, alone in `failed` when it is one of a list; it
// is not stored, and the quota is asked only for the messages that are. A list that reached
// nobody is a failed call, as one such receiver alone is, naming each receiver's reason in the
// order given. Off, any name is a user. The sender naming itself is no receiver at all.
TEST(NotifyTools, AReceiverWhoIsNobodyIsRefusedAndNotStored) {
  const std::string nobody = "kimlikli etkin bir kullanıcı yok; ad ya da kullanıcı adı kimlik "
                             "yerine geçmez. Kimliği UYDURMA: notify.users ile kullanıcıyı ara ve "
                             "dönen id'yi yaz";
  auto refusal = [&](const std::string& id) {
    return "notify: geçersiz bildirim: to: \"" + id + "\" " + nobody;
  };
  struct Case {
    std::string name;
    bool accounts;
    const char* tool;
    json input;
    std::string reason;               // the call's failure, or empty: it succeeds
    std::vector<std::string> stored;  // the receivers of what was kept
    json failed;                      // the result's `failed`, or null
  };
  const std::vector<Case> cases = {
      {"unknown id", true, "notify.send", {{"to", "u9"}}, refusal("u9"), {}, nullptr},
      {"username", true, "notify.send", {{"to", "ku2"}}, refusal("ku2"), {}, nullptr},
      {"question", true, "notify.ask", {{"to", "u9"}}, refusal("u9"), {}, nullptr},
      {"account", true, "notify.send", {{"to", "u2"}}, "", {"u2"}, nullptr},
      {"one of a list", true, "notify.send", {{"to", "u2"}, {"toMany", {"u9", "u3", "ku3"}}}, "",
       {"u2", "u3"}, json{{"u9", refusal("u9")}, {"ku3", refusal("ku3")}}},
      {"one known, one unknown", true, "notify.send", {{"toMany", {"u9", "u3"}}}, "", {"u3"},
       json{{"u9", refusal("u9")}}},
      {"a list of nobody", true, "notify.send", {{"toMany", {"u9"}}},
       "hiçbir alıcıya gönderilemedi: \"u9\": " + refusal("u9"), {}, nullptr},
      {"a list of unknown ids", true, "notify.send", {{"toMany", {"u9", "u8", "u9"}}},
       "hiçbir alıcıya gönderilemedi: \"u9\": " + refusal("u9") + "; \"u8\": " + refusal("u8"),
       {}, nullptr},
      {"unknown ids and usernames", true, "notify.send", {{"to", "ku2"}, {"toMany", {"u9"}}},
       "hiçbir alıcıya gönderilemedi: \"ku2\": " + refusal("ku2") + "; \"u9\": " + refusal("u9"),
       {}, nullptr},
      {"the caller and unknown ids", true, "notify.send",
       {{"to", "u1"}, {"toMany", {"u1", "u7", "u1", "u6"}}},
       "hiçbir alıcıya gönderilemedi: \"u7\": " + refusal("u7") + "; \"u6\": " + refusal("u6"),
       {}, nullptr},
      {"accounts off", false, "notify.send", {{"to", "ku2"}, {"toMany", {"u9"}}}, "",
       {"ku2", "u9"}, nullptr},
      {"accounts off, question", false, "notify.ask", {{"to", "u9"}}, "", {"u9"}, nullptr},
      // The sender naming itself is left out without a word, with accounts on or off.
      {"accounts off, the sender in a list", false, "notify.send", {{"toMany", {"u2", "u1"}}},
       "", {"u2"}, nullptr},
      {"accounts off, a list of the sender", false, "notify.send", {{"toMany", {"u1"}}},
       "notify: geçersiz bildirim: to: alıcı listesi boş", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timefmt::FakeClock clock;
    auto repo = NewMemoryRepository(&clock);
    auto svc = NewService(repo, nullptr, std::make_shared<Accounts>(), nullptr, Limits{},
                          log::NewCaptureLogger().logger, &clock);
    svc->SetKnownReceiversOnly(c.accounts);
    // The sender has room for two more messages this hour.
    for (int i = 0; i < 18; ++i) ASSERT_TRUE(svc->Send(kCtx, SendRequest{"u1", "u3", "", "Not"}));
    std::map<std::string, ToolDef> defs;
    for (auto& d : ToolSet(svc).Definitions()) defs[d.Tool.Name] = d;
    tool::Tool t = defs.at(c.tool).Tool;
    t.Config = json{{"userId", "u1"}};
    json input = c.input;
    input["text"] = "Toplantı yarın saat üçte";
    auto r = defs.at(c.tool).Handler(kCtx, t, input);

    std::multiset<std::string> stored;
    auto sent = repo->List(kCtx, "u1", Filter{.Box = "sent"});
    ASSERT_TRUE(sent);
    for (const auto& m : sent->Messages) {
      if (m.Text != "Not") stored.insert(m.ToUserID);
    }
    EXPECT_EQ(stored, std::multiset<std::string>(c.stored.begin(), c.stored.end()));
    // The hour's room is spent only on what was kept.
    EXPECT_EQ(repo->CountSentWindow(kCtx, "u1", timefmt::kZeroTime).value(),
              18 + static_cast<int>(c.stored.size()));
    if (!c.reason.empty()) {
      ASSERT_FALSE(r);
      const auto* f = errors::As<tool::FailedError>(r.error());
      ASSERT_NE(f, nullptr) << r.error().Message();
      EXPECT_EQ(f->Reason, c.reason);
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalid));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    if (std::string(c.tool) == "notify.ask") continue;
    EXPECT_EQ((*r)["status"], "sent");
    EXPECT_EQ((*r)["count"], c.stored.size());
    EXPECT_EQ(r->value("failed", json()), c.failed);
    if (c.failed.is_null()) {
      EXPECT_FALSE(r->contains("message"));
    } else {
      EXPECT_EQ((*r)["message"],
                "BİR KISMI GÖNDERİLEMEDİ (failed haritasına bak). Kullanıcıya 'hepsine gitti' "
                "DEME.");
    }
  }
}

// A store whose counting, listing and creates for one receiver fail with the error given, and
// a people search that fails with it too.
class brokenStore final : public storeOver {
 public:
  brokenStore(std::shared_ptr<MemoryRepository> mem, Error err, std::string where)
      : storeOver(std::move(mem)), err_(std::move(err)), where_(std::move(where)) {}
  Result<Message> Create(const Context& ctx, const Message& m) override {
    if (where_ == "create:" + m.ToUserID) return Fail(err_);
    return mem_->Create(ctx, m);
  }
  Result<Page> List(const Context& ctx, const std::string& user, const Filter& f) override {
    if (where_ == "list") return Fail(err_);
    return mem_->List(ctx, user, f);
  }
  Result<int> CountSentWindow(const Context& ctx, const std::string& user,
                              timefmt::Time start) override {
    if (where_ == "count") return Fail(err_);
    return mem_->CountSentWindow(ctx, user, start);
  }

 private:
  Error err_;
  std::string where_;
};

struct brokenSearch : Recipients {
  explicit brokenSearch(Error err, bool resolve_fails = false)
      : err(std::move(err)), resolve_fails(resolve_fails) {}
  Result<std::vector<UserRef>> Resolve(const Context&, const std::vector<std::string>&) override {
    if (resolve_fails) return Fail(err);
    return std::vector<UserRef>{};
  }
  Result<std::vector<UserRef>> Search(const Context&, const std::string&, int) override {
    return Fail(err);
  }
  Error err;
  bool resolve_fails;
};

// A tool whose store failed answers the tool route and the model in the house's words, as run
// by the executor, whether the whole call failed or one receiver of many; the driver's words,
// which name the database, never reach them. A failure of another kind keeps its own words.
TEST(NotifyTools, AStoreFailureIsToldInTheHousesWords) {
  const Error driver = errors::WithCause(
      "No suitable servers found: kuvo_test_db.notifications: connection refused",
      storage::ErrUnavailable);
  const Error own = errors::New("sayaç bozuk");
  const std::string told(storage::kToldUnavailable);
  struct Case {
    const char* tool;
    json input;
    std::string where;
    Error err;
    std::string reason;  // the call's failure, or empty: the call succeeds
    std::string failed;  // what its result says of u3
  };
  const json to_many = {{"text", "merhaba"}, {"toMany", {"u2", "u3"}}};
  const std::vector<Case> cases = {
      {"notify.send", {{"to", "u2"}, {"text", "merhaba"}}, "count", driver, told, ""},
      {"notify.ask", {{"to", "u2"}, {"text", "geliyor musun?"}}, "count", driver, told, ""},
      {"notify.send", to_many, "count", driver, told, ""},
      {"notify.send", to_many, "create:u3", driver, "", told},
      {"notify.answers", json::object(), "list", driver, told, ""},
      {"notify.users", {{"query", "bo"}}, "search", driver, told, ""},
      // Receivers looked up with accounts on: one that could not be is not told it is nobody.
      {"notify.send", {{"to", "u2"}, {"text", "merhaba"}}, "resolve", driver, told, ""},
      {"notify.ask", {{"to", "u2"}, {"text", "geliyor musun?"}}, "resolve", driver, told, ""},
      {"notify.send", to_many, "resolve", driver, told, ""},
      {"notify.send", {{"to", "u2"}, {"text", "merhaba"}}, "count", own, "sayaç bozuk", ""},
      {"notify.send", to_many, "create:u3", own, "", "sayaç bozuk"},
      // A list that reached nobody fails as its receiver's failure would alone.
      {"notify.send", {{"text", "merhaba"}, {"toMany", {"u3"}}}, "create:u3", driver, told, ""},
      {"notify.send", {{"text", "merhaba"}, {"toMany", {"u3"}}}, "create:u3", own,
       "hiçbir alıcıya gönderilemedi: \"u3\": sayaç bozuk", ""},
      {"notify.answers", json::object(), "list", own, "yanıtlar okunamadı: sayaç bozuk", ""},
      {"notify.users", {{"query", "bo"}}, "search", own,
       "kullanıcı araması başarısız: sayaç bozuk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.where + ": " + c.err.Message());
    timefmt::FakeClock clock;
    auto store = std::make_shared<brokenStore>(NewMemoryRepository(&clock), c.err, c.where);
    auto svc = NewService(store, nullptr,
                          std::make_shared<brokenSearch>(c.err, c.where == "resolve"), nullptr,
                          Limits{}, log::NewCaptureLogger().logger, &clock);
    svc->SetKnownReceiversOnly(c.where == "resolve");
    auto reg = tool::NewRegistry(tool::NewMemoryRepo(), nullptr);
    for (auto& d : ToolSet(svc).Definitions()) {
      ASSERT_TRUE(reg->EnsureBuiltin(kCtx, d.Handler, true, d.Tool));
    }
    tool::Executor exec(reg, nullptr, nullptr, nullptr, std::chrono::seconds(10), 1,
                        log::NewCaptureLogger().logger);
    auto ran = exec.Execute(kCtx, tool::ExecuteRequest{.Ref = c.tool,
                                                       .Input = c.input,
                                                       .Actor = "user",
                                                       .UserID = "u1"});
    if (!c.reason.empty()) {
      ASSERT_FALSE(ran);
      const auto* f = errors::As<tool::FailedError>(ran.error());
      ASSERT_NE(f, nullptr) << ran.error().Message();
      EXPECT_EQ(f->Reason, c.reason);
      EXPECT_TRUE(errors::Is(ran.error(), c.err)) << "the store's failure is its cause";
      EXPECT_THAT(ran.error().Message(), Not(HasSubstr("kuvo_test_db")));
      continue;
    }
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(ran->Output["count"], 1);
    EXPECT_EQ(ran->Output["failed"], json({{"u3", c.failed}}));
    EXPECT_THAT(ran->Output.dump(), Not(HasSubstr("kuvo_test_db")));
  }
}

// Messages count against their sender's share of the in-memory stores: one past it is not
// stored, and an answer that does not fit leaves the question open.
TEST(MemoryRepositoryBudget, MessagesPastTheSendersShareAreRefused) {
  auto budget = std::make_shared<limits::Budget>(3000, 1000000);
  timefmt::FakeClock clock;
  auto repo = NewMemoryRepository(&clock, budget);
  auto message = [](std::string id, std::string from, std::string to, std::string kind) {
    Message m;
    m.ID = std::move(id);
    m.FromUserID = std::move(from);
    m.ToUserID = std::move(to);
    m.Kind = std::move(kind);
    m.Text = std::string(1000, 'n');
    return m;
  };
  ASSERT_TRUE(repo->Create(kCtx, message("n1", "u1", "u2", std::string(kKindQuestion))));
  ASSERT_TRUE(repo->Create(kCtx, message("n2", "u1", "u2", std::string(kKindQuestion))));
  auto full = repo->Create(kCtx, message("n3", "u1", "u2", std::string(kKindQuestion)));
  ASSERT_FALSE(full);
  EXPECT_TRUE(errors::Is(full.error(), limits::ErrStoreFull));
  EXPECT_TRUE(full.error().Message().starts_with("notify: hesabın"));
  EXPECT_TRUE(errors::Is(repo->Get(kCtx, "n3").error(), ErrNotFound));

  // u2's answers copy the question's text and are u2's: two fit, the third does not.
  ASSERT_TRUE(repo->Answer(kCtx, "u2", "n1", "evet", "İki", clock.Now()));
  ASSERT_TRUE(repo->Create(kCtx, message("n4", "u2", "u1", std::string(kKindQuestion))));
  auto refused = repo->Answer(kCtx, "u2", "n2", "hayır", "İki", clock.Now());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), limits::ErrStoreFull));
  EXPECT_TRUE(repo->Get(kCtx, "n2")->IsPending());

  ASSERT_FALSE(repo->Delete(kCtx, "u2", "n1"));
  ASSERT_FALSE(repo->Delete(kCtx, "u2", "n2"));
  EXPECT_EQ(budget->Held("u1"), 0u);
}

}  // namespace
}  // namespace kuvo::notify
