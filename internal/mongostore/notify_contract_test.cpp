/*
 * Runs one set of tests against two notification stores, the in-memory one and the database-backed
 * NotifyRepo, so that callers may swap one for the other. The fixture builds the store named by
 * the test parameter and hands it a fake clock, so expiry depends on times chosen in the test
 * rather than on the real time. Tests fill the store through put, act on it through the repository
 * interface, and read the result back through Get, list or the counters. Times are written as
 * offsets from kNow, which makes order and expiry exact.
 */
#include <atomic>
#include <thread>

#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/notifications.hpp"

namespace kuvo::mongostore {
namespace {

namespace nt = notify;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The clock both stores judge expiry by, on a whole millisecond.
const timefmt::Time kNow = At(1700000000000);

// Gives the field names of a validation error in their order. An error of another type gives an
// empty list, so comparing with the expected names also checks the type of the error.
std::vector<std::string> fieldsOf(const Error& err) {
  std::vector<std::string> out;
  if (const auto* v = errors::As<nt::ValidationError>(err)) {
    for (const auto& e : v->Errors) out.push_back(e.Field);
  }
  return out;
}

// Keeps the order of the messages, so comparing its result checks sorting as well as content.
std::vector<std::string> ids(const std::vector<nt::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.ID);
  return out;
}

// Holds the store under test with the clock it reads. Tests see the store as a notify::Repository
// and reach its two narrower interfaces through pending() and unread().
class NotifyStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  // Both branches pass the address of the same clock_, so advancing it moves expiry for either
  // store. db_ stays null for the memory store.
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      repo_ = nt::NewMemoryRepository(&clock_);
    } else {
      db_ = FreshDB();
      repo_ = std::make_shared<NotifyRepo>(db_->Coll("notifications"), &clock_);
    }
  }

  // A stored message; a question expires a week after it was made.
  nt::Message put(std::string id, std::string from, std::string to, std::string_view kind,
                  timefmt::Time created = kNow - 1h) {
    nt::Message m;
    m.ID = std::move(id);
    m.FromUserID = std::move(from);
    m.FromName = "Ad " + m.FromUserID;
    m.ToUserID = std::move(to);
    m.Kind = std::string(kind);
    m.Text = "bir mesaj";
    m.CreatedAt = created;
    // Expiry counts from the creation time, not from kNow, so a question made more than
    // kQuestionLifetime before kNow is stored already expired.
    if (kind == nt::kKindQuestion) m.ExpiresAt = created + nt::kQuestionLifetime;
    // A failed insert is recorded but does not stop the test, because ASSERT macros cannot be used
    // in a function that returns a value. The caller gets the message as built here, not the
    // store's copy, so it can serve as the expected value.
    auto stored = repo_->Create(ctx_, m);
    EXPECT_TRUE(stored) << stored.error().Message();
    return m;
  }

  // Writes *total only when the read succeeds. Callers start it at -1, which no real count can
  // equal, so a total that was not filled in shows up.
  std::vector<std::string> list(const std::string& user, nt::Filter f, int* total = nullptr) {
    auto page = repo_->List(ctx_, user, f);
    EXPECT_TRUE(page) << page.error().Message();
    if (!page) return {};
    if (total) *total = page->Total;
    return ids(page->Messages);
  }

  // Casts across from one base of the store object to another. The temporary pointer ends with the
  // statement, but the reference stays valid because repo_ still owns the object.
  nt::PendingLister& pending() { return *std::dynamic_pointer_cast<nt::PendingLister>(repo_); }
  nt::UnreadCounter& unread() { return *std::dynamic_pointer_cast<nt::UnreadCounter>(repo_); }

  Context ctx_ = Context::Background();
  // Declared before repo_ and therefore destroyed after it, since the store is given this clock's
  // address.
  timefmt::FakeClock clock_{kNow};
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<nt::Repository> repo_;
};

TEST_P(NotifyStoreContract, MessageComesBackAsStored) {
  nt::Message q;
  q.ID = "nt_q";
  q.FromUserID = "alice";
  q.FromName = "Alice";
  q.ToUserID = "bob";
  q.Kind = std::string(nt::kKindQuestion);
  q.Text = "Toplantıya geliyor musun?";
  // The second option has an empty value, which must survive the round trip just as a filled one
  // does.
  q.Options = {{"Evet", "yes"}, {"Hayır", ""}};
  q.ConversationID = "conv_1";
  q.CreatedAt = kNow;
  q.ExpiresAt = kNow + nt::kQuestionLifetime;
  auto stored = repo_->Create(ctx_, q);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(Json(*stored), Json(q));
  auto got = repo_->Get(ctx_, "nt_q");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Json(*got), Json(q));
  EXPECT_FALSE(got->ReadAt || got->AnsweredAt);

  // An info message gets no expiry and no options from put; the store must give both back as
  // absent instead of filling in defaults.
  put("nt_i", "alice", "bob", nt::kKindInfo);
  auto info = repo_->Get(ctx_, "nt_i");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->ExpiresAt);
  EXPECT_TRUE(info->Options.empty());

  EXPECT_TRUE(errors::Is(repo_->Get(ctx_, "nt_yok").error(), nt::ErrNotFound));
}

TEST_P(NotifyStoreContract, BoxesShowAnswersOnlyToThePartiesOfTheQuestion) {
  put("nt_1", "alice", "bob", nt::kKindInfo, kNow - 3h);
  put("nt_2", "alice", "bob", nt::kKindQuestion, kNow - 2h);
  put("nt_3", "bob", "alice", nt::kKindInfo, kNow - 90min);
  // Answering at kNow - 1h makes the answer the newest message here, so it leads every sent list
  // that holds it.
  auto done = repo_->Answer(ctx_, "bob", "nt_2", "evet", "Bob", kNow - 1h);
  ASSERT_TRUE(done) << done.error().Message();
  // The store makes the answer's id, so the expected lists have to take it from the result.
  const std::string answer = done->Answer.ID;

  struct Case {
    std::string user;
    nt::Filter filter;
    std::vector<std::string> want;
  };
  // An empty Box reads as the inbox. Bob's answer is addressed to alice, yet it is missing from
  // her inbox even when she asks for that kind; it appears in the sent box of both parties
  // instead.
  const Case cases[] = {
      {"bob", {}, {"nt_2", "nt_1"}},
      {"bob", {.Box = "inbox", .Kind = "question"}, {"nt_2"}},
      {"bob", {.Box = "sent"}, {answer, "nt_3"}},
      {"alice", {}, {"nt_3"}},
      {"alice", {.Box = "sent"}, {answer, "nt_2", "nt_1"}},
      {"alice", {.Box = "sent", .Kind = "answer"}, {answer}},
      {"alice", {.Kind = "answer"}, {}},
      {"carol", {.Box = "sent"}, {}},
  };
  for (const auto& c : cases) {
    int total = -1;
    EXPECT_EQ(list(c.user, c.filter, &total), c.want) << c.user << " " << c.filter.Box << " "
                                                      << c.filter.Kind;
    EXPECT_EQ(total, static_cast<int>(c.want.size()));
  }
}

TEST_P(NotifyStoreContract, ListIsNewestFirstWithTiesByIdAndPages) {
  // The three messages with equal times go in as a, c, b, so neither insertion order nor its
  // reverse can pass for the expected c, b, a.
  put("nt_a", "alice", "bob", nt::kKindInfo, kNow - 1h);
  put("nt_c", "alice", "bob", nt::kKindInfo, kNow - 1h);
  put("nt_b", "alice", "bob", nt::kKindInfo, kNow - 1h);
  put("nt_z", "alice", "bob", nt::kKindInfo, kNow - 30min);
  struct Case {
    int limit, offset;
    std::vector<std::string> want;
  };
  // With limit 2 and offset 2, nt_z and nt_c are skipped and nt_b and nt_a remain. Offset 5 lies
  // past the four matches, giving an empty page while the total is still 4.
  const Case cases[] = {
      {10, 0, {"nt_z", "nt_c", "nt_b", "nt_a"}},
      {2, 0, {"nt_z", "nt_c"}},
      {2, 2, {"nt_b", "nt_a"}},
      {10, 5, {}},
  };
  for (const auto& c : cases) {
    int total = -1;
    EXPECT_EQ(list("bob", {.Limit = c.limit, .Offset = c.offset}, &total), c.want)
        << c.limit << "/" << c.offset;
    EXPECT_EQ(total, 4) << "the total counts every match before paging";
  }
}

// Pending means an unanswered question that has not expired, in every read that asks for it,
// whether or not the database has removed the expired ones yet.
TEST_P(NotifyStoreContract, PendingMeansOpenUnexpiredQuestions) {
  put("nt_info", "alice", "bob", nt::kKindInfo, kNow - 2h);
  put("nt_open", "alice", "bob", nt::kKindQuestion, kNow - 2h);
  put("nt_open2", "carol", "bob", nt::kKindQuestion, kNow - 2h);
  put("nt_done", "alice", "bob", nt::kKindQuestion, kNow - 3h);
  ASSERT_TRUE(repo_->Answer(ctx_, "bob", "nt_done", "tamam", "Bob", kNow - 2h));
  // Made a week and a minute before kNow, so it expired one minute ago while its document is still
  // in the store.
  put("nt_expired", "alice", "bob", nt::kKindQuestion, kNow - nt::kQuestionLifetime - 1min);

  EXPECT_EQ(repo_->CountPending(ctx_, "bob").value(), 2);
  EXPECT_EQ(repo_->CountPending(ctx_, "alice").value(), 0);
  // Both open questions have the same creation time, so only the tie rule orders them: ascending
  // id here, descending id in the list below.
  EXPECT_EQ(ids(pending().PendingQuestions(ctx_, "bob")),
            (std::vector<std::string>{"nt_open", "nt_open2"}));
  int total = -1;
  EXPECT_EQ(list("bob", {.PendingOnly = true}, &total),
            (std::vector<std::string>{"nt_open2", "nt_open"}));
  EXPECT_EQ(total, 2);
  EXPECT_EQ(list("alice", {.Box = "sent", .PendingOnly = true}),
            std::vector<std::string>{"nt_open"});
  // The filters combine: nt_info matches the kind but is not a question, so nothing is left.
  EXPECT_TRUE(list("bob", {.Kind = "info", .PendingOnly = true}).empty());

  // The clock moves past the open questions' expiry: nothing is pending any more.
  clock_.Advance(nt::kQuestionLifetime);
  // The open questions were made two hours before kNow, so after moving the clock by a full
  // lifetime they are two hours past expiry.
  EXPECT_EQ(repo_->CountPending(ctx_, "bob").value(), 0);
  EXPECT_TRUE(pending().PendingQuestions(ctx_, "bob").empty());
  EXPECT_TRUE(list("bob", {.PendingOnly = true}).empty());
}

// Expired questions never count against the open-question limit of their receiver.
TEST_P(NotifyStoreContract, ExpiredQuestionsDoNotFillTheReceiversLimit) {
  // The service shares the store's clock, so both agree on what has expired. The hourly limit of
  // 20 is far above the three requests, leaving the pending limit of 2 as the one that can refuse.
  auto svc = nt::NewService(repo_, nullptr, nullptr, nullptr,
                            nt::Limits{.MaxPerHour = 20, .MaxPendingPerReceiver = 2}, nullptr,
                            &clock_);
  put("nt_old1", "alice", "bob", nt::kKindQuestion, kNow - nt::kQuestionLifetime - 2min);
  put("nt_old2", "alice", "bob", nt::kKindQuestion, kNow - nt::kQuestionLifetime - 1min);
  nt::SendRequest req{.FromUserID = "alice", .ToUserID = "bob", .Text = "Yarın gelir misin?"};
  // If the two expired questions counted, this first request would already be refused. Instead two
  // new ones fill the limit and the third fails on "to".
  ASSERT_TRUE(svc->Ask(ctx_, req));
  ASSERT_TRUE(svc->Ask(ctx_, req));
  auto third = svc->Ask(ctx_, req);
  ASSERT_FALSE(third);
  EXPECT_EQ(fieldsOf(third.error()), std::vector<std::string>{"to"});
}

TEST_P(NotifyStoreContract, AnswerMarksTheQuestionAndMakesAnAnswerForTheAsker) {
  nt::Message q = put("nt_q", "alice", "bob", nt::kKindQuestion);
  const timefmt::Time at = kNow;
  // The padding and the line break test normalising: the ends are trimmed and each inner run of
  // white space becomes one space, giving "yarın olur".
  auto done = repo_->Answer(ctx_, "bob", "nt_q", "  yarın \n olur ", "Bob B.", at);
  ASSERT_TRUE(done) << done.error().Message();
  const auto& [question, answer, stored] = *done;
  EXPECT_TRUE(stored);

  nt::Message want_q = q;
  want_q.AnsweredAt = at;
  want_q.ReadAt = at;
  EXPECT_EQ(Json(question), Json(want_q));
  EXPECT_EQ(Json(*repo_->Get(ctx_, "nt_q")), Json(want_q));

  EXPECT_TRUE(answer.ID.starts_with("nt_"));
  EXPECT_NE(answer.ID, q.ID);
  EXPECT_EQ(answer.Kind, nt::kKindAnswer);
  EXPECT_EQ(answer.QuestionID, "nt_q");
  EXPECT_EQ(answer.FromUserID, "bob");
  EXPECT_EQ(answer.FromName, "Bob B.");
  EXPECT_EQ(answer.ToUserID, "alice");
  // An answer carries the question's text in Text and the reply itself in AnswerText.
  EXPECT_EQ(answer.Text, q.Text);
  EXPECT_EQ(answer.AnswerText, "yarın olur");
  // The answer is stored as already read, which keeps it out of the asker's unread count.
  EXPECT_EQ(answer.ReadAt, at);
  EXPECT_EQ(answer.CreatedAt, at);
  EXPECT_FALSE(answer.ExpiresAt || answer.AnsweredAt);
  EXPECT_TRUE(question.AnswerText.empty());
  EXPECT_EQ(Json(*repo_->Get(ctx_, answer.ID)), Json(answer));
}

TEST_P(NotifyStoreContract, AnswersThatAreRefused) {
  put("nt_q", "alice", "bob", nt::kKindQuestion);
  put("nt_i", "alice", "bob", nt::kKindInfo);
  struct Case {
    std::string name, user, id, text;
    Error sentinel;                      // or
    std::vector<std::string> fields;     // a validation error on these fields
  };
  // The blank answer goes to an unknown id on purpose: had the lookup come first, the result would
  // be ErrNotFound and not an error on "answer".
  const Case cases[] = {
      {"blank answer, before any lookup", "bob", "nt_yok", " \t ", {}, {"answer"}},
      {"unknown id", "bob", "nt_yok", "evet", nt::ErrNotFound, {}},
      {"someone else's question", "carol", "nt_q", "evet", nt::ErrNotOwner, {}},
      {"not a question", "bob", "nt_i", "evet", {}, {"questionId"}},
  };
  for (const auto& c : cases) {
    auto r = repo_->Answer(ctx_, c.user, c.id, c.text, "", kNow);
    ASSERT_FALSE(r) << c.name;
    // An empty Error tests false, so a case without a sentinel is checked by its fields.
    if (c.sentinel) {
      EXPECT_TRUE(errors::Is(r.error(), c.sentinel)) << c.name << ": " << r.error().Message();
    } else {
      EXPECT_EQ(fieldsOf(r.error()), c.fields) << c.name << ": " << r.error().Message();
      EXPECT_TRUE(errors::Is(r.error(), nt::ErrInvalid)) << c.name;
    }
  }
  // A refused answer must leave no trace: the question is still open and no answer was stored.
  EXPECT_FALSE(repo_->Get(ctx_, "nt_q")->AnsweredAt);
  EXPECT_EQ(list("alice", {.Box = "sent", .Kind = "answer"}).size(), 0u);
}

// Of racing answers to one question one is stored: different answers leave the others
// refused, the same answer is given to the others as the one kept, not stored by them.
TEST_P(NotifyStoreContract, OfRacingAnswersExactlyOneWins) {
  for (const bool same : {false, true}) {
    SCOPED_TRACE(same ? "the same answer" : "different answers");
    const std::string id = same ? "nt_same" : "nt_q";
    put(id, "alice", "bob", nt::kKindQuestion);
    constexpr int kRacers = 8;
    std::atomic<int> won{0}, stored{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      // Each thread copies i, since the loop goes on changing it; the rest is captured by
      // reference and outlives the threads, which are joined before the round ends.
      threads.emplace_back([&, i] {
        auto r = repo_->Answer(ctx_, "bob", id, same ? "evet" : "yanıt " + std::to_string(i),
                               "Bob", kNow);
        if (r) {
          ++won;
          stored += r->Stored;
        } else if (fieldsOf(r.error()) == std::vector<std::string>{"questionId"}) {
          ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    // With eight racers, different answers give 1 won, 1 stored and 7 refused; the same answer
    // gives 8 won, 1 stored and 0 refused.
    EXPECT_EQ(won.load(), same ? kRacers : 1);
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(refused.load(), same ? 0 : kRacers - 1);
  }
  // One answer from each of the two rounds, as both questions live in the same store.
  EXPECT_EQ(list("alice", {.Box = "sent", .Kind = "answer"}).size(), 2u);
}

// An answer whose caller never heard that it was stored is given again: it gets the stored
// one, and any other answer is refused, so the question keeps one answer.
TEST_P(NotifyStoreContract, AnAnswerRepeatedWithItsTextGetsTheStoredOne) {
  put("nt_q", "alice", "bob", nt::kKindQuestion);
  auto first = repo_->Answer(ctx_, "bob", "nt_q", "evet", "Bob", kNow);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Stored);

  // The trailing line break and leading space vanish in normalising, so this counts as the same
  // text. The later time must not show: question and answer come back with the times of the first
  // call.
  auto again = repo_->Answer(ctx_, "bob", "nt_q", " evet\n", "Bob", kNow + 1min);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->Stored) << "found kept, not stored";
  EXPECT_EQ(Json(again->Question), Json(first->Question));
  EXPECT_EQ(Json(again->Answer), Json(first->Answer));

  auto other = repo_->Answer(ctx_, "bob", "nt_q", "hayır", "Bob", kNow + 2min);
  ASSERT_FALSE(other);
  EXPECT_EQ(fieldsOf(other.error()), std::vector<std::string>{"questionId"});
  EXPECT_EQ(list("alice", {.Box = "sent", .Kind = "answer"}),
            std::vector<std::string>{first->Answer.ID});
}

TEST_P(NotifyStoreContract, MarkReadIsForTheReceiverOnly) {
  put("nt_i", "alice", "bob", nt::kKindInfo);
  auto read = repo_->MarkRead(ctx_, "bob", "nt_i", kNow);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->ReadAt, kNow);
  EXPECT_EQ(repo_->Get(ctx_, "nt_i")->ReadAt, kNow);
  // The sender may see the message but not mark it read, which is told apart from an id that does
  // not exist.
  EXPECT_TRUE(errors::Is(repo_->MarkRead(ctx_, "alice", "nt_i", kNow).error(), nt::ErrNotOwner));
  EXPECT_TRUE(errors::Is(repo_->MarkRead(ctx_, "bob", "nt_yok", kNow).error(), nt::ErrNotFound));
}

TEST_P(NotifyStoreContract, UnreadCountsMessagesToTheUserButNeverAnswers) {
  put("nt_1", "alice", "bob", nt::kKindInfo);
  put("nt_2", "alice", "bob", nt::kKindQuestion);
  put("nt_3", "alice", "bob", nt::kKindInfo);
  put("nt_4", "bob", "alice", nt::kKindQuestion);
  ASSERT_TRUE(repo_->MarkRead(ctx_, "bob", "nt_3", kNow));
  EXPECT_EQ(unread().UnreadCount(ctx_, "bob"), 2);
  // Answering also marks nt_4 as read, which takes alice's own unread count from 1 to 0.
  ASSERT_TRUE(repo_->Answer(ctx_, "alice", "nt_4", "olur", "Alice", kNow));
  EXPECT_EQ(unread().UnreadCount(ctx_, "bob"), 2) << "the answer to bob's question is born read";
  EXPECT_EQ(unread().UnreadCount(ctx_, "alice"), 0);
  EXPECT_EQ(unread().UnreadCount(ctx_, "carol"), 0);
}

TEST_P(NotifyStoreContract, PendingQuestionsAreOldestFirstWithTiesByAscendingId) {
  // nt_0 has the smallest id but the latest time, so it must come last; ids decide only between
  // nt_a and nt_b.
  put("nt_b", "alice", "bob", nt::kKindQuestion, kNow - 1h);
  put("nt_a", "alice", "bob", nt::kKindQuestion, kNow - 1h);
  put("nt_0", "alice", "bob", nt::kKindQuestion, kNow - 30min);
  put("nt_x", "alice", "bob", nt::kKindQuestion, kNow - 2h);
  EXPECT_EQ(ids(pending().PendingQuestions(ctx_, "bob")),
            (std::vector<std::string>{"nt_x", "nt_a", "nt_b", "nt_0"}));
  EXPECT_TRUE(pending().PendingQuestions(ctx_, "alice").empty());
}

TEST_P(NotifyStoreContract, SentWindowCountsEveryKindFromItsStart) {
  put("nt_1", "alice", "bob", nt::kKindInfo, kNow - 2h);
  put("nt_2", "alice", "bob", nt::kKindInfo, kNow - 1h);
  put("nt_3", "alice", "carol", nt::kKindQuestion, kNow - 30min);
  put("nt_4", "bob", "alice", nt::kKindQuestion, kNow - 30min);
  ASSERT_TRUE(repo_->Answer(ctx_, "alice", "nt_4", "evet", "Alice", kNow - 10min));
  struct Case {
    std::string user;
    timefmt::Time start;
    int want;
  };
  // The start is inclusive: from kNow - 1h alice has nt_2, exactly on the edge, nt_3 and her
  // answer, which makes 3. Starting at kNow - 3h adds nt_1 for 4.
  for (const Case& c : {Case{"alice", kNow - 1h, 3}, Case{"alice", kNow - 3h, 4},
                        Case{"alice", kNow, 0}, Case{"bob", kNow - 1h, 1}}) {
    EXPECT_EQ(repo_->CountSentWindow(ctx_, c.user, c.start).value(), c.want) << c.user;
  }
}

TEST_P(NotifyStoreContract, EitherPartyDeletesForBoth) {
  put("nt_1", "alice", "bob", nt::kKindInfo);
  put("nt_2", "alice", "bob", nt::kKindInfo);
  // Carol's attempt comes first, while nt_1 still exists; after the deletion the same call could
  // not show ErrNotOwner.
  EXPECT_TRUE(errors::Is(repo_->Delete(ctx_, "carol", "nt_1"), nt::ErrNotOwner));
  EXPECT_TRUE(errors::Is(repo_->Delete(ctx_, "bob", "nt_yok"), nt::ErrNotFound));
  // Delete returns an Error, so false means success. Sender and receiver each remove one message,
  // and both boxes must then be empty.
  EXPECT_FALSE(repo_->Delete(ctx_, "alice", "nt_1"));
  EXPECT_FALSE(repo_->Delete(ctx_, "bob", "nt_2"));
  EXPECT_TRUE(list("bob", {}).empty());
  EXPECT_TRUE(list("alice", {.Box = "sent"}).empty());
  EXPECT_TRUE(errors::Is(repo_->Get(ctx_, "nt_1").error(), nt::ErrNotFound));
}

// Every TEST_P above runs once per backend, with BackendName supplying the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Stores, NotifyStoreContract,
                         ::testing::Values(Backend::Memory, Backend::Mongo), BackendName);

}  // namespace
}  // namespace kuvo::mongostore
