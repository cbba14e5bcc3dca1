/*
 * Checks how pending confirmation questions expire, get evicted, are listed and are answered,
 * against a fake clock instead of real time. A question built by the shared helper enters the
 * store through Put; the store tests then read it back directly, while the answer tests let
 * ApplyAnswer take it out and look at the result, the store and the repository. Steps inside a
 * test build on each other, since Get and TakeFor can remove entries, so the expected sizes hold
 * only in the order written.
 */
#include "internal/memory/questions.hpp"

#include <gtest/gtest.h>

#include "internal/memory/test_support.hpp"

namespace kuvo::memory {
namespace {

using memtest::Fixture;
using memtest::Req;
using namespace std::chrono_literals;

const Context bg = Context::Background();

// Left out, the expiry is the zero time, which Put takes as none given and replaces with the
// store's ttl counted from now.
Question question(std::string id, std::string user, std::string conv = "",
                  timefmt::Time expires = {}) {
  Question q;
  q.ID = std::move(id);
  q.UserID = std::move(user);
  q.ConversationID = std::move(conv);
  q.Kind = KindLongTerm;
  q.Content = "Kullanıcı kahveyi şekersiz içer.";
  q.Text = "Kaydedeyim mi?";
  q.ExpiresAt = expires;
  return q;
}

// The clock must stay declared before the store: members are initialised in declaration order, and
// the store is built from the clock.
struct StoreFixture {
  std::shared_ptr<timefmt::FakeClock> clock = std::make_shared<timefmt::FakeClock>();
  QuestionStore store{10min, clock};
};

TEST(QuestionStoreTest, ExpiryIsInclusive) {
  StoreFixture f;
  const auto start = f.clock->Now();
  f.store.Put(question("mq_1", "u1"));
  const auto fixed = start + 3min;
  f.store.Put(question("mq_2", "u1", "", fixed));
  EXPECT_EQ(f.store.Get("mq_1")->ExpiresAt, start + 10min);
  EXPECT_EQ(f.store.Get("mq_2")->ExpiresAt, fixed);

  // Now equals the expiry exactly. The store compares with a strict "later than", so the question
  // still counts as live.
  f.clock->Set(fixed);
  EXPECT_TRUE(f.store.Get("mq_2").has_value());
  EXPECT_TRUE(f.store.TakeFor("mq_2", "u1").has_value());  // answerable at its expiry

  f.store.Put(question("mq_3", "u1", "", fixed));
  f.clock->Set(fixed + 1ns);
  // TakeFor removed mq_2, so the two left are mq_1 and the expired but still stored mq_3.
  EXPECT_EQ(f.store.Size(), 2u);
  EXPECT_FALSE(f.store.Get("mq_3").has_value());  // one nanosecond later: gone
  EXPECT_EQ(f.store.Size(), 1u);
  f.store.Put(question("mq_4", "u1", "", fixed));
  // Expiry is decided before ownership: u2 does not own mq_4, yet gets "not found" rather than
  // "not owner".
  EXPECT_TRUE(errors::Is(f.store.TakeFor("mq_4", "u2").error(), ErrQuestionNotFound));
  EXPECT_EQ(f.store.Size(), 1u);  // expired: removed whoever asked
  f.store.Put(question("", "u1"));
  EXPECT_EQ(f.store.Size(), 1u);
}

TEST(QuestionStoreTest, TwentyFirstEvictsTheEarliestExpiry) {
  StoreFixture f;
  const auto t0 = f.clock->Now();
  // Expiries run from 5 min to 5 min 19 s after t0, except mq_102 at 1 min, so the eviction has to
  // follow expiry and not insertion order or id.
  for (int i = 0; i < 20; ++i) {
    // The question put third expires first; all others later.
    const auto exp = i == 2 ? t0 + 1min : t0 + 5min + std::chrono::seconds(i);
    f.store.Put(question("mq_" + std::to_string(100 + i), "u1", "", exp));
  }
  f.store.Put(question("mq_other", "u2", "", t0));  // another user's never count or go
  f.store.Put(question("mq_105", "u1", "", t0 + 9min));  // same id: replaces, evicts nothing
  // Twenty of u1 and one of u2.
  EXPECT_EQ(f.store.Size(), 21u);
  f.clock->Set(t0 + 2min);  // the earliest has expired but still counts toward the 20
  f.store.Put(question("mq_new", "u1", "", t0 + 8min));
  // One in, one out. mq_other has an even earlier expiry, t0, so it would have gone if eviction
  // looked beyond the user.
  EXPECT_EQ(f.store.Size(), 21u);
  EXPECT_FALSE(f.store.Get("mq_102").has_value());
  EXPECT_TRUE(f.store.Get("mq_new").has_value());
  EXPECT_EQ(f.store.Get("mq_105")->ExpiresAt, t0 + 9min);
  // Back to t0, the exact expiry of mq_other; read at the later time, it would be dropped as
  // expired.
  f.clock->Set(t0);
  EXPECT_TRUE(f.store.Get("mq_other").has_value());
}

TEST(QuestionStoreTest, PendingForOrdersAndFilters) {
  StoreFixture f;
  const auto t0 = f.clock->Now();
  f.store.Put(question("mq_c", "u1", "conv_a", t0 + 3min));
  f.store.Put(question("mq_b", "u1", "conv_b", t0 + 1min));
  f.store.Put(question("mq_a", "u1", "conv_a", t0 + 3min));
  f.store.Put(question("mq_x", "u1", "conv_a", t0 - 1min));  // expired: skipped
  f.store.Put(question("mq_o", "u2", "conv_a", t0 + 1min));
  auto ids = [](const std::vector<Question>& qs) {
    std::vector<std::string> out;
    for (const auto& q : qs) out.push_back(q.ID);
    return out;
  };
  // mq_b expires first; mq_a and mq_c tie at 3 min and fall back to id order, although mq_c was
  // put earlier.
  EXPECT_EQ(ids(f.store.PendingFor("u1", "")), (std::vector<std::string>{"mq_b", "mq_a", "mq_c"}));
  EXPECT_EQ(ids(f.store.PendingFor("u1", "conv_a")), (std::vector<std::string>{"mq_a", "mq_c"}));
  EXPECT_TRUE(f.store.PendingFor("", "").empty());
  EXPECT_EQ(f.store.Size(), 5u);  // skipped, not removed
}

TEST(ApplyAnswerTest, OwnerAndSingleUse) {
  Fixture f;
  QuestionStore store(10min, f.clock);
  store.Put(question("mq_1", "u1", "conv_1"));

  // The braces fill Confirmed, then SaveAsNew.
  auto foreign = ApplyAnswer(bg, f.svc.get(), &store, "u2", "mq_1", {true, false});
  EXPECT_TRUE(errors::Is(foreign.error(), ErrQuestionNotOwner));
  EXPECT_TRUE(store.Get("mq_1").has_value());  // stays for its owner

  auto first = ApplyAnswer(bg, f.svc.get(), &store, "u1", "mq_1", {true, false});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Outcome, OutcomeCreated);
  EXPECT_EQ(first->Memory.Origin, OriginUser);
  EXPECT_DOUBLE_EQ(first->Memory.Importance, 0.7);
  EXPECT_EQ(first->Memory.ConversationID, "conv_1");
  auto second = ApplyAnswer(bg, f.svc.get(), &store, "u1", "mq_1", {true, false});
  EXPECT_TRUE(errors::Is(second.error(), ErrQuestionNotFound));
  // A null service is tolerated here: the id is already used up, and the answer is the plain "not
  // found" error.
  EXPECT_TRUE(errors::Is(ApplyAnswer(bg, nullptr, &store, "u1", "mq_1", {}).error(),
                         ErrQuestionNotFound));
}

TEST(ApplyAnswerTest, DeclineStoresNothing) {
  Fixture f;
  QuestionStore store(10min, f.clock);
  store.Put(question("mq_1", "u1"));
  auto r = ApplyAnswer(bg, f.svc.get(), &store, "u1", "mq_1", {false, false});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Declined);
  EXPECT_EQ(r->Outcome, OutcomeUnchanged);
  EXPECT_EQ(*f.repo->Count(bg, "u1"), 0);
  // A refusal uses the question up just as a confirmation does.
  EXPECT_EQ(store.Size(), 0u);
}

TEST(ApplyAnswerTest, TargetsSaveAsNewAndTheLimit) {
  Fixture f(/*max_per_user=*/1);
  QuestionStore store(10min, f.clock);
  // Fills the user's only slot, so any further new memory is refused.
  Written target = f.MustAdd(Req("u1", "Kullanıcı kahveyi şekerli içer.", OriginAuto));

  // A new memory at the limit fails, and the question can be answered again.
  store.Put(question("mq_new", "u1"));
  EXPECT_TRUE(errors::Is(ApplyAnswer(bg, f.svc.get(), &store, "u1", "mq_new", {true, false})
                             .error(),
                         ErrLimitReached));
  EXPECT_TRUE(store.Get("mq_new").has_value());

  // Saved as new: the target is left alone (and the limit refuses the new one).
  Question q = question("mq_t", "u1");
  q.TargetID = target.Memory.ID;
  store.Put(q);
  EXPECT_TRUE(errors::Is(ApplyAnswer(bg, f.svc.get(), &store, "u1", "mq_t", {true, true}).error(),
                         ErrLimitReached));
  EXPECT_EQ(f.repo->Get(bg, "u1", target.Memory.ID)->Content, "Kullanıcı kahveyi şekerli içer.");

  // Replacing the target works at the limit.
  auto r = ApplyAnswer(bg, f.svc.get(), &store, "u1", "mq_t", {true, false});
  // mq_t was put back after the refused attempt, so the same id can be answered again; replacing
  // leaves the user at one memory.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Outcome, OutcomeUpdated);
  Memory m = *f.repo->Get(bg, "u1", target.Memory.ID);
  EXPECT_EQ(m.Content, "Kullanıcı kahveyi şekersiz içer.");
  // The target began as OriginAuto; the confirmed answer makes it the user's.
  EXPECT_EQ(m.Origin, OriginUser);
}

TEST(ApplyAnswerTest, SaveAsNewStoresBesideTheTarget) {
  Fixture f;
  QuestionStore store(10min, f.clock);
  Written target = f.MustAdd(Req("u1", "Kullanıcı kahveyi şekerli içer."));
  Question q = question("mq_t", "u1");
  q.TargetID = target.Memory.ID;
  store.Put(q);
  // The same answer that the limit of one refused above; here there is room for a second memory.
  auto r = ApplyAnswer(bg, f.svc.get(), &store, "u1", "mq_t", {true, true});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Outcome, OutcomeCreated);
  EXPECT_NE(r->Memory.ID, target.Memory.ID);
  EXPECT_EQ(f.repo->Get(bg, "u1", target.Memory.ID)->Content, "Kullanıcı kahveyi şekerli içer.");
}

}  // namespace
}  // namespace kuvo::memory
