/*
 * Tests the notification wiring against in-memory stores, from single adapters up to a running
 * hub. The first tests fill an account store through accountsWith and check what search and lookup
 * return, comparing ids in order with idsOf. Later ones build the service through setupNotify or
 * directly, and check who may receive, what the bridge reports and how errors come through. The
 * last test serves two fake sockets on their own threads, and uses a ping as a marker to know
 * which frames have already arrived.
 */
#include "cmd/server/notify.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/api/ws/test_fakes.hpp"

namespace kuvo::server {
namespace {

const Context kCtx = Context::Background();

// Accounts straight in the store: hashing passwords would only slow the test.
std::shared_ptr<user::Service> accountsWith(const std::vector<user::User>& users) {
  auto store = user::NewMemoryStore();
  // Create returns an Error, which is false on success.
  for (const auto& u : users) EXPECT_FALSE(store->Create(kCtx, u));
  return *user::NewService(store, std::chrono::hours(1));
}

user::User account(std::string id, std::string username, std::string display,
                   bool disabled = false) {
  user::User u;
  u.ID = std::move(id);
  u.Username = std::move(username);
  u.DisplayName = std::move(display);
  u.Disabled = disabled;
  return u;
}

// Keeps the order of the refs, so comparing with a list of ids checks the sorting as well as the
// matches.
std::vector<std::string> idsOf(const std::vector<notify::UserRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.ID);
  return out;
}

TEST(NotifyRecipients, SearchTable) {
  // "se" is placed in different fields on purpose: usr_3 has it only in the display name, usr_2
  // has "ŞEVVAL", which matches only once folded, and usr_4 would match by "Selma" but is
  // disabled. Sorted by username the matches are ali, seda, selin, sema, serkan, sevgi, so a limit
  // of five drops usr_6.
  auto accounts = accountsWith({account("usr_1", "selin", "Selin Kaya"),
                                account("usr_2", "sema", "ŞEVVAL"),
                                account("usr_3", "ali", "Ali Se"),
                                account("usr_4", "kapali", "Selma", true),
                                account("usr_5", "can", ""),
                                account("usr_6", "sevgi", "Sevgi"),
                                account("usr_7", "seda", "Seda"),
                                account("usr_8", "serkan", "Serkan")});
  notifyRecipients rec(accounts);
  struct Case {
    std::string query;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {"ş", 5, {}},
      {"Şe", 0, {"usr_3", "usr_7", "usr_1", "usr_2", "usr_8"}},  // five by default, by username
      {"Şe", 20, {"usr_3", "usr_7", "usr_1", "usr_2", "usr_8", "usr_6"}},
      {"selma", 5, {}},  // disabled accounts never come back
      {"CAN", 5, {"usr_5"}},
      {"usr_6", 5, {"usr_6"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto got = rec.Search(kCtx, tc.query, tc.limit);
    // Holds for the one-letter query too: too short means no results, not a failure.
    ASSERT_TRUE(got);
    EXPECT_EQ(idsOf(*got), tc.want);
  }
  auto can = rec.Search(kCtx, "can", 5);
  EXPECT_EQ((*can)[0].DisplayName, "can");  // the username stands in for a missing name
  notifyRecipients none(nullptr);
  EXPECT_TRUE(errors::Is(none.Search(kCtx, "se", 5).error(), notify::ErrNotFound));
}

TEST(NotifyUsers, FindsEveryAccountByID) {
  std::vector<user::User> many;
  // Only account 1150 has a display name. Looking up 1199, the last one, shows both that the end
  // of the list is reached and that the username is used instead.
  for (int i = 0; i < 1200; ++i) {
    char name[16];
    // Four padded digits make the usernames sort in number order, so kisi1199 comes last. The name
    // takes 8 characters and a terminator, which fits the 16 bytes.
    std::snprintf(name, sizeof name, "kisi%04d", i);
    many.push_back(account("usr_" + std::to_string(i), name, i == 1150 ? "Son Kişi" : ""));
  }
  auto accounts = accountsWith(many);
  notifyUsers users(accounts);
  EXPECT_EQ(users.DisplayName(kCtx, "usr_1150").value(), "Son Kişi");
  EXPECT_EQ(users.DisplayName(kCtx, "usr_1199").value(), "kisi1199");
  EXPECT_TRUE(errors::Is(users.DisplayName(kCtx, "usr_yok").error(), notify::ErrNotFound));
  notifyRecipients rec(accounts);
  // Search has to go through all 1200 accounts to find this one, so a capped list would fail here.
  EXPECT_EQ(idsOf(rec.Search(kCtx, "kisi1199", 5).value()),
            std::vector<std::string>{"usr_1199"});
}

// An account store whose reads by id fail as a database that does not answer.
class unreadableAccounts final : public user::Store {
 public:
  Result<user::User> ByID(const Context&, const std::string&) override {
    // Deliberately not user::ErrNotFound: the adapters treat that one as a missing account, and
    // this error must take the other path.
    return Fail(errors::New("veritabanı yanıt vermedi"));
  }
  Result<user::User> ByUsername(const Context&, const std::string&) override {
    return Fail(user::ErrNotFound);
  }
  Error Create(const Context&, const user::User&) override { return {}; }
  Result<std::vector<user::User>> List(const Context&, int) override {
    return std::vector<user::User>{};
  }
  Error UpdateLastLogin(const Context&, const std::string&, std::int64_t) override { return {}; }
};

// Of the ids asked, only the active accounts come back; one that could not be read fails the
// lookup instead of passing for nobody.
TEST(NotifyRecipients, ResolveKeepsTheActiveAccountsAndFailsWithTheStore) {
  auto accounts = accountsWith({account("usr_1", "selin", "Selin Kaya"),
                                account("usr_4", "kapali", "Selma", true)});
  notifyRecipients rec(accounts);
  // One active account, one disabled, one unknown id, and a username. "selin" belongs to usr_1 but
  // is not an id, so it adds nothing.
  auto got = rec.Resolve(kCtx, {"usr_1", "usr_4", "usr_yok", "selin"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(idsOf(*got), std::vector<std::string>{"usr_1"});

  notifyRecipients unreadable(*user::NewService(std::make_shared<unreadableAccounts>(),
                                                std::chrono::hours(1)));
  auto failed = unreadable.Resolve(kCtx, {"usr_1"});
  ASSERT_FALSE(failed);
  // The store's own message must arrive unchanged, not turned into a not-found error.
  EXPECT_EQ(failed.error().Message(), "veritabanı yanıt vermedi");
}

// With accounts on, a notification goes only to an account's id; off, to any name.
TEST(SetupNotify, ReceiversAreAccountsOnlyWithAccountsOn) {
  auto accounts = accountsWith({account("usr_1", "selin", "Selin"),
                                account("usr_2", "bora", "Bora")});
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "accounts on" : "accounts off");
    auto cap = log::NewCaptureLogger();
    // Each pass gets a fresh repository, so the totals below start from zero. The null hub and
    // registry also check that setup works without them.
    auto svc = setupNotify(kCtx, notify::NewMemoryRepository(), accounts, nullptr, nullptr,
                           cap.logger, timefmt::Duration::zero(), on);
    EXPECT_TRUE(svc->Send(kCtx, notify::SendRequest{"usr_1", "usr_2", "", "Toplantı üçte"}));
    // "bora" is the username of usr_2, not its id, so it is a valid receiver only while accounts
    // are off.
    auto by_name = svc->Send(kCtx, notify::SendRequest{"usr_1", "bora", "", "Toplantı üçte"});
    EXPECT_EQ(by_name.has_value(), !on);
    // An accepted message is filed under the literal name "bora"; a refused one leaves nothing
    // behind.
    EXPECT_EQ(svc->List(kCtx, "bora", notify::Filter{})->Total, on ? 0 : 1);
  }
}

TEST(NotifyBridge, ListsAtMostAHundredAndCounts) {
  auto repo = notify::NewMemoryRepository();
  // The first limit is 1000 instead of setupNotify's 20, which leaves room for the 121 messages
  // sent below.
  auto svc = notify::NewService(repo, nullptr, nullptr, nullptr, notify::Limits{1000, 10, 10});
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(svc->Send(kCtx, notify::SendRequest{"a", "b", "", "mesaj " + std::to_string(i)}));
  }
  ASSERT_TRUE(svc->Ask(kCtx, notify::SendRequest{"a", "b", "", "soru var mı"}));
  auto bridge = notifyBridgeFor(svc, nullptr);
  EXPECT_EQ(bridge.List(kCtx, "b", "inbox")->size(), 100u);
  // 120 messages and one question make 121 unread, more than the 100 listed: the counts are not
  // cut by the list's limit. Only the question is pending.
  EXPECT_EQ(bridge.Counts(kCtx, "b"), (std::pair<std::int64_t, std::int64_t>{121, 1}));
  // The bridge was given no accounts, so the lookup fails and the name comes back empty.
  EXPECT_EQ(bridge.DisplayName(kCtx, "a"), "");
}

// The frames of one socket up to the answer to a ping sent now: whatever was queued before.
std::vector<nlohmann::json> framesSoFar(ws::testing::FakeConn& conn, const std::string& marker) {
  conn.Push(ws::testing::ClientFrame("ping", marker));
  std::vector<nlohmann::json> out;
  while (auto f = conn.Next()) {
    // The marker must match as well, so a pong to some other ping is kept as an ordinary frame.
    if ((*f)["type"] == "pong" && f->value("replyTo", "") == marker) return out;
    out.push_back(*f);
  }
  ADD_FAILURE() << "no pong to " << marker;
  return out;
}

std::size_t framesOf(const std::vector<nlohmann::json>& frames, const std::string& type) {
  return std::count_if(frames.begin(), frames.end(),
                       [&](const nlohmann::json& f) { return f["type"] == type; });
}

// The same answer sent again over the socket gets the answering socket its counts each time,
// as the first did, but the asker's socket hears of the answer once. Another answer is refused.
TEST(NotifyOverTheHub, AnAnswerSentAgainReachesTheAskerOnce) {
  auto cap = log::NewCaptureLogger();
  auto hub = ws::NewHub(nullptr, cap.logger, {});
  // With no accounts and users_enabled false, plain names such as "alice" and "bob" can be sender
  // and receiver.
  auto svc = setupNotify(kCtx, notify::NewMemoryRepository(), nullptr, hub, nullptr, cap.logger,
                         std::chrono::seconds(10), false);
  // Asked before either socket opens, so the question belongs to what is replayed at open and is
  // drained below.
  auto q = svc->Ask(kCtx, notify::SendRequest{"alice", "bob", "", "Yarın gelir misin?", {}, ""});
  ASSERT_TRUE(q) << q.error().Message();

  std::vector<std::shared_ptr<ws::testing::FakeConn>> conns;
  std::vector<std::thread> threads;
  for (const std::string user : {"alice", "bob"}) {
    auto conn = std::make_shared<ws::testing::FakeConn>();
    conns.push_back(conn);
    // The lambda takes copies, because conn and user end with each pass of the loop while the
    // thread runs on.
    threads.emplace_back(
        [hub, conn, user] { ws::testing::Serve(ws::testing::Served::kThread, hub, conn, user); });
  }
  ws::testing::FakeConn& asker = *conns[0];
  ws::testing::FakeConn& answerer = *conns[1];
  framesSoFar(asker, "hazır");  // the replay at open
  // Both queues must be empty from here on: answer takes the very next frame as its reply, and a
  // leftover one would be mistaken for it.
  framesSoFar(answerer, "hazır");

  const auto answer = [&](const std::string& id, const std::string& text) {
    answerer.Push(ws::testing::ClientFrame(
        "notify.answer", id, "", nlohmann::json{{"questionId", q->ID}, {"answer", text}}));
    auto f = answerer.Next();
    // If no frame comes, a null value is returned and the type checks fail instead of the test
    // crashing.
    return f ? *f : nlohmann::json();
  };
  for (int i = 0; i < 11; ++i) {
    // Odd rounds send "evet " with a trailing space, which must count as the same answer as
    // "evet".
    auto got = answer("y" + std::to_string(i), i % 2 ? "evet " : "evet");
    EXPECT_EQ(got["type"], "notify.unread") << got;
    EXPECT_EQ(got["payload"], (nlohmann::json{{"unread", 0}, {"pending", 0}})) << got;
  }
  auto refused = answer("başka", "hayır");
  EXPECT_EQ(refused["type"], "error");
  EXPECT_EQ(refused["payload"]["message"],
            "notify: geçersiz bildirim: questionId: soru zaten yanıtlandı");

  // Taken after eleven accepted sends and one refusal. The asker must have received a single frame
  // in all, so neither the repeats nor the refused answer may show up here.
  auto told = framesSoFar(asker, "sonra");
  EXPECT_EQ(framesOf(told, "notify.answered"), 1u) << nlohmann::json(told);
  EXPECT_EQ(told.size(), 1u) << nlohmann::json(told);

  // Has to be reached: destroying a std::thread that was not joined ends the program. The checks
  // made while the threads run are therefore EXPECT, which does not leave the test early as ASSERT
  // does.
  ws::testing::EndAll(hub, conns, threads);
}

}  // namespace
}  // namespace kuvo::server
