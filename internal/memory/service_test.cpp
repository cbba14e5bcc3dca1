/*
 * Exercises the memory service against an in-memory store: adding facts, editing them, deleting
 * them, and what happens when the store or the model is slow or fails. A typical test drives the
 * service, then checks three places: the returned value, the store read directly, and the events
 * and logs captured on the side. Reading the store directly matters because the service hands
 * memories out without their vectors. Later tests swap in stores that block, record deadlines or
 * lose an answer, and build the service themselves instead of using the fixture. Those close the
 * service themselves, which the fixture does in its destructor.
 */
#include "internal/memory/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/memory/test_support.hpp"
#include "internal/storage/readback.hpp"

namespace kuvo::memory {
namespace {

using memtest::Fixture;
using memtest::Req;

const Context bg = Context::Background();

// An error that isn't a ValidationError gives an empty list, so a comparison with expected fields
// fails instead of crashing. Order is kept, which lets tests check the order of the reports too.
std::vector<std::string> fieldsOf(const Error& err) {
  std::vector<std::string> out;
  if (const auto* v = errors::As<ValidationError>(err)) {
    for (const auto& f : v->Errors) out.push_back(f.Field);
  }
  return out;
}

// Req leaves the origin empty unless told otherwise, so the first add shows the service filling in
// the user origin and its importance of 0.8; the second names OriginAuto and gets 0.6.
TEST(ServiceAddTest, DefaultsByOrigin) {
  Fixture f;
  Written user = f.MustAdd(Req("u1", "Kullanıcı kahveyi sade içer."));
  EXPECT_EQ(user.Outcome, OutcomeCreated);
  EXPECT_EQ(user.Memory.Kind, KindLongTerm);
  EXPECT_EQ(user.Memory.Origin, OriginUser);
  EXPECT_DOUBLE_EQ(user.Memory.Importance, 0.8);
  EXPECT_TRUE(user.Memory.Embedding.empty());  // handed out without the vector
  // Read from the store, since the returned copy has lost its vector; the recorded model name
  // shows that embedding took place.
  EXPECT_EQ(f.repo->Get(bg, "u1", user.Memory.ID)->EmbedModel, "embed-a");

  Written automatic = f.MustAdd(Req("u1", "Kullanıcı çayı şekersiz içer.", OriginAuto));
  EXPECT_DOUBLE_EQ(automatic.Memory.Importance, 0.6);
  EXPECT_TRUE(automatic.Memory.ID.starts_with("mem_"));

  auto events = f.bus->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "MemoryAdded");
  EXPECT_EQ(events[0].UserID, "u1");
  EXPECT_EQ(events[0].Data["origin"], "user");
  EXPECT_EQ(events[0].Data["id"], user.Memory.ID);
}

TEST(ServiceAddTest, ReportsEveryProblemInOrder) {
  Fixture f;
  struct Case {
    AddRequest req;
    std::vector<std::string> fields;
  };
  // Each request breaks three rules at once, so a check that stopped at the first problem would
  // fail here. The user id is two spaces, which counts as missing.
  AddRequest three;
  three.UserID = "  ";
  three.Kind = "fact";
  three.Content = "abc";
  AddRequest bad_rest = Req("u1", "Geçerli bir içerik.");
  bad_rest.Origin = "robot";
  bad_rest.Tags = {std::string(33, 'x')};
  bad_rest.Importance = 1.5;
  const std::vector<Case> cases = {
      {three, {"userId", "kind", "content"}},
      {bad_rest, {"origin", "tags", "importance"}},
  };
  for (const auto& c : cases) {
    auto got = f.svc->Add(bg, c.req);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(fieldsOf(got.error()), c.fields);
  }
  // Refused requests must cost nothing: no call to the model and no row in the store.
  EXPECT_EQ(f.embedder->Calls(), 0);
  EXPECT_EQ(*f.repo->Count(bg, "u1"), 0);
}

// The second text differs from the first in letter case, Turkish letters and a doubled space, yet
// counts as the same fact. Matching therefore works on a folded form, while the stored spelling is
// left alone.
TEST(ServiceAddTest, SameFactIsReaffirmedAndRaisedToUser) {
  Fixture f;
  Written first = f.MustAdd(Req("u1", "Kullanıcı kahveyi sade içer.", OriginAuto));
  f.bus->Clear();
  // Moves the clock the service reads, so the later UpdatedAt below can come only from the
  // reaffirmation.
  f.clock->Advance(std::chrono::minutes(1));

  Written again = f.MustAdd(Req("u1", "kullanici KAHVEYI  sade icer.", OriginAuto));
  EXPECT_EQ(again.Outcome, OutcomeUnchanged);
  EXPECT_EQ(again.Memory.ID, first.Memory.ID);
  EXPECT_EQ(again.Memory.Content, "Kullanıcı kahveyi sade içer.");  // stored text stays
  EXPECT_GT(again.Memory.UpdatedAt, first.Memory.UpdatedAt);
  // A reaffirmation moves UpdatedAt but changes nothing a listener would care about, so it
  // publishes no event.
  EXPECT_TRUE(f.bus->Events().empty());

  // The stored importance is 0.6 from the automatic write and the user's default is 0.8, so the
  // result is 0.8. The change of origin makes this an update with an event, although the text is
  // identical.
  Written by_user = f.MustAdd(Req("u1", "Kullanıcı kahveyi sade içer.", OriginUser));
  EXPECT_EQ(by_user.Outcome, OutcomeUpdated);
  EXPECT_EQ(by_user.Memory.Origin, OriginUser);
  EXPECT_DOUBLE_EQ(by_user.Memory.Importance, 0.8);  // the higher importance wins
  EXPECT_EQ(f.bus->Types(), std::vector<std::string>{"MemoryUpdated"});

  // Once the user's, an automatic write never turns it back.
  EXPECT_EQ(f.MustAdd(Req("u1", "Kullanıcı kahveyi sade içer.", OriginAuto)).Memory.Origin,
            OriginUser);
  EXPECT_EQ(*f.repo->Count(bg, "u1"), 1);
}

TEST(ServiceAddTest, ReplacingATarget) {
  Fixture f;
  Written stored = f.MustAdd(Req("u1", "Kullanıcının kızı 2010 doğumlu.", OriginAuto));
  // Remembered so that the check below measures the calls made by the replacement alone.
  const int embeds = f.embedder->Calls();
  f.bus->Clear();
  f.clock->Advance(std::chrono::minutes(1));

  AddRequest same = Req("u1", "Kullanıcının kızı 2010 doğumlu.", OriginAuto);
  same.TargetID = stored.Memory.ID;
  Written unchanged = *f.svc->Add(bg, same);
  EXPECT_EQ(unchanged.Outcome, OutcomeUnchanged);
  EXPECT_EQ(f.embedder->Calls(), embeds + 1);  // embedded again all the same
  EXPECT_GT(f.repo->Get(bg, "u1", stored.Memory.ID)->UpdatedAt, stored.Memory.UpdatedAt);
  EXPECT_TRUE(f.bus->Events().empty());

  // One digit differs, 2010 against 2011, which is enough for another hash and so a real update.
  // The memory keeps its id but takes the new text and conversation.
  AddRequest fix = Req("u1", "Kullanıcının kızı 2011 doğumlu.", OriginAuto);
  fix.TargetID = stored.Memory.ID;
  fix.ConversationID = "conv_9";
  Written updated = *f.svc->Add(bg, fix);
  EXPECT_EQ(updated.Outcome, OutcomeUpdated);
  EXPECT_EQ(updated.Memory.ID, stored.Memory.ID);
  EXPECT_EQ(updated.Memory.Content, "Kullanıcının kızı 2011 doğumlu.");
  EXPECT_EQ(updated.Memory.ConversationID, "conv_9");
  EXPECT_EQ(updated.Memory.Origin, OriginAuto);
  EXPECT_EQ(f.repo->Get(bg, "u1", stored.Memory.ID)->Hash, HashOf(fix.Content));
  EXPECT_EQ(f.bus->Types(), std::vector<std::string>{"MemoryUpdated"});
}

// The correcting request names no kind, and the result is long-term: the kind is not inherited
// from the target.
TEST(ServiceAddTest, SemanticTargetBecomesLongTerm) {
  Fixture f;
  AddRequest rule = Req("u1", "Faturalar ayın 5'inde kesilir.");
  rule.Kind = KindSemantic;
  Written stored = f.MustAdd(rule);
  AddRequest fix = Req("u1", "Faturalar ayın 6'sında kesilir.");
  fix.TargetID = stored.Memory.ID;
  EXPECT_EQ(f.svc->Add(bg, fix)->Memory.Kind, KindLongTerm);
}

// An unknown target is no error. The request goes on as an ordinary add, gets a fresh id instead
// of the one asked for, and leaves a log line.
TEST(ServiceAddTest, MissingTargetBecomesNewMemory) {
  Fixture f;
  AddRequest req = Req("u1", "Kullanıcı Ankara'da yaşıyor.", OriginAuto);
  req.TargetID = "mem_yok";
  Written w = *f.svc->Add(bg, req);
  EXPECT_EQ(w.Outcome, OutcomeCreated);
  EXPECT_NE(w.Memory.ID, "mem_yok");
  EXPECT_TRUE(f.logs.sink->Contains("hedeflenen anı bulunamadı; yeni kayıt deneniyor"));
}

TEST(ServiceAddTest, ReplacementOntoAnotherMemoryKeepsOneCopy) {
  Fixture f;
  Written target = f.MustAdd(Req("u1", "Kullanıcı İzmir'de yaşıyor.", OriginAuto));
  Written other = f.MustAdd(Req("u1", "Kullanıcı Ankara'da yaşıyor.", OriginAuto));
  f.bus->Clear();

  // Folds to the same fact as the Ankara memory while targeting the İzmir one. Overwriting the
  // target would leave two copies of one fact, so the target goes and the other memory is
  // reaffirmed.
  AddRequest req = Req("u1", "kullanici ankara'da yasiyor.", OriginUser);
  req.TargetID = target.Memory.ID;
  Written w = *f.svc->Add(bg, req);
  EXPECT_EQ(w.Memory.ID, other.Memory.ID);
  EXPECT_EQ(w.Outcome, OutcomeUpdated);  // reaffirmed and raised to the user's
  EXPECT_TRUE(errors::Is(f.repo->Get(bg, "u1", target.Memory.ID).error(), ErrNotFound));
  EXPECT_EQ(*f.repo->Count(bg, "u1"), 1);
  EXPECT_EQ(f.bus->Types(), std::vector<std::string>{"MemoryUpdated"});  // no deletion event
}

TEST(ServiceAddTest, LimitRefusesNewFactsOnly) {
  Fixture f(/*max_per_user=*/2);
  f.MustAdd(Req("u1", "Birinci bilgi."));
  f.MustAdd(Req("u1", "İkinci bilgi."));
  auto third = f.svc->Add(bg, Req("u1", "Üçüncü bilgi."));
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(errors::Is(third.error(), ErrLimitReached));
  // Folds to the first fact, so it succeeds with the user already at the limit of 2: reaffirming
  // adds no row.
  EXPECT_EQ(f.svc->Add(bg, Req("u1", "BIRINCI bilgi."))->Outcome, OutcomeUnchanged);
  EXPECT_EQ(*f.repo->Count(bg, "u1"), 2);
  f.MustAdd(Req("u2", "Üçüncü bilgi."));  // the limit is per user
}

// The first count of u1 is held until released, as by a database that is slow to answer.
class SlowFirstCount final : public MemoryRepo {
 public:
  memtest::Hold hold;
  Result<int> Count(const Context& ctx, const std::string& user) override {
    // The user is tested first, so a count for u2 does not use up the flag. The exchange lets
    // exactly one u1 count wait; later ones pass straight through.
    if (user == "u1" && !first_.exchange(true)) hold.Enter();
    return MemoryRepo::Count(ctx, user);
  }

 private:
  std::atomic<bool> first_{false};
};

// While one new fact of a user is between its count and its write, another writer of the same
// user waits, and no longer than its own deadline; writers of other users are not held up.
TEST(ServiceAddTest, AWriterWaitingBehindTheSameUserEndsAtItsDeadline) {
  auto repo = std::make_shared<SlowFirstCount>();
  auto svc = NewService(repo, nullptr, {});
  std::thread first([&] { EXPECT_TRUE(svc->Add(bg, Req("u1", "Birinci bilgi."))); });
  // Lets the first writer go on however this test ends.
  struct finish {
    SlowFirstCount& repo;
    std::thread& writer;
    // Release has to come before join, or the join would sit out the hold's own time-out. An
    // ASSERT that returns early also ends here, and destroying a thread still joinable would
    // terminate the program. After a normal end the thread is already joined and the second
    // Release changes nothing.
    ~finish() {
      repo.hold.Release();
      if (writer.joinable()) writer.join();
    }
  } finish_first{*repo, first};
  // Makes sure the first writer is inside its count before the second one starts; otherwise the
  // second might go first and never have to wait.
  ASSERT_TRUE(repo->hold.WaitEntered());

  // 100 ms is far below the 30 seconds the hold can last, so it is this deadline that ends the
  // wait.
  auto [short_ctx, cancel] = WithTimeout(bg, std::chrono::milliseconds(100));
  auto waited = svc->Add(short_ctx, Req("u1", "İkinci bilgi."));
  cancel();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(errors::Is(waited.error(), ErrDeadlineExceeded)) << waited.error().Message();
  // Runs while the u1 writer is still held, showing that the waiting is per user.
  EXPECT_TRUE(svc->Add(bg, Req("u2", "Başka kullanıcının bilgisi.")));

  repo->hold.Release();
  first.join();
  // One row: the held writer finished, and the one that timed out wrote nothing.
  EXPECT_EQ(*repo->Count(bg, "u1"), 1);
  // The abandoned wait must not keep the user blocked for later writers.
  EXPECT_TRUE(svc->Add(bg, Req("u1", "Üçüncü bilgi.")));
  (void)svc->Close(bg);
}

// The database steps of a new fact (the look for the same fact, the count, the write) share
// one deadline: the store's time-out from the request's start, pushed back by the time the
// model took for the vector, which is not the database's.
TEST(ServiceAddTest, TheStepsOfACreateShareOneDeadlineTheModelsTimeAside) {
  using Clock = std::chrono::steady_clock;
  struct Recording final : memtest::ForwardingRepo {
    using ForwardingRepo::ForwardingRepo;
    Result<Memory> GetByHash(const Context& c, const std::string& u,
                             const std::string& h) override {
      note("hash", c);
      return ForwardingRepo::GetByHash(c, u, h);
    }
    Result<int> Count(const Context& c, const std::string& u) override {
      note("count", c);
      return ForwardingRepo::Count(c, u);
    }
    Error Create(const Context& c, const Memory& m) override {
      note("create", c);
      return ForwardingRepo::Create(c, m);
    }
    // Keeps one entry per step name, so a repeated step would overwrite its earlier deadline. A
    // context without a deadline is stored as an empty optional, which the test then catches.
    void note(const std::string& step, const Context& c) {
      std::lock_guard lock(mu);
      deadlines[step] = c.Deadline();
    }
    std::mutex mu;
    std::map<std::string, std::optional<Clock::time_point>> deadlines;
  };
  // A model that takes its time, and says how long.
  struct SlowEmbedder final : llm::Embedder {
    Result<std::vector<float>> Embed(const Context& ctx, std::string_view) override {
      const auto started = Clock::now();
      ctx.WaitFor(std::chrono::milliseconds(100));
      // Measured, not assumed to be 100 ms, because a wait can overrun and the check on the
      // deadlines needs the real time.
      took = Clock::now() - started;
      return std::vector<float>{1, 0, 0};
    }
    Clock::duration took{};
  };
  constexpr auto kStoreTimeout = std::chrono::seconds(2);
  auto repo = std::make_shared<Recording>(std::make_shared<MemoryRepo>());
  auto embedder = std::make_shared<SlowEmbedder>();
  auto svc = NewService(repo, nullptr,
                        Options{.Logger = log::NewCaptureLogger().logger,
                                .StoreTimeout = kStoreTimeout});
  svc->SetEmbedder(embedder, "embed-a");
  const auto asked = Clock::now();
  ASSERT_TRUE(svc->Add(bg, Req("u1", "Kullanıcı kahveyi şekersiz içer.")));
  const auto answered = Clock::now();
  std::lock_guard lock(repo->mu);
  ASSERT_EQ(repo->deadlines.size(), 3u);
  for (const auto& [step, d] : repo->deadlines) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(d.has_value());
    // The request starts somewhere between asked and answered, so these two times bracket its
    // deadlines. With asked at 0 ms and answered at 110 ms, a deadline must lie between 2000 ms
    // less kAnswerRoom and 2110 ms.
    EXPECT_GE(*d, asked + kStoreTimeout - storage::kAnswerRoom);
    EXPECT_LE(*d, answered + kStoreTimeout);
  }
  // Exact equality shows that the write did not start a time-out of its own after the count.
  EXPECT_EQ(*repo->deadlines["count"], *repo->deadlines["create"]);
  // The look by hash comes before the embedding and the count after it. If the model took 100 ms,
  // the count's deadline lies at least 100 ms beyond that of the look.
  EXPECT_GE(*repo->deadlines["count"] - *repo->deadlines["hash"], embedder->took);
  (void)svc->Close(bg);
}

// A store whose first create is carried out (or, with `lands` false, not) and answered with a
// lost connection all the same, and whose next `failing_reads` reads by id fail the same way.
class LostCreateAck final : public memtest::ForwardingRepo {
 public:
  // The base is initialised before the members, so it copies the pointer before inner_ takes it
  // over by move.
  LostCreateAck(std::shared_ptr<MemoryRepo> inner, bool lands, int failing_reads)
      : ForwardingRepo(inner), inner_(std::move(inner)), lands_(lands),
        failing_reads_(failing_reads) {}
  Error Create(const Context& c, const Memory& m) override {
    // Disarms on the first call, so a later create reaches the store and reports its true result.
    if (!armed_.exchange(false)) return inner_->Create(c, m);
    if (lands_) {
      EXPECT_FALSE(inner_->Create(c, m));
    }
    return lost();
  }
  Result<Memory> Get(const Context& c, const std::string& u, const std::string& id) override {
    // With 2 failing reads, the first two calls lose the connection and the third reaches the
    // store. Looks by hash are not affected.
    if (failing_reads_ > 0) {
      --failing_reads_;
      return Fail(lost());
    }
    return inner_->Get(c, u, id);
  }

 private:
  static Error lost() { return errors::WithCause("depo: bağlantı koptu", storage::ErrUnavailable); }
  std::shared_ptr<MemoryRepo> inner_;
  const bool lands_;
  std::atomic<int> failing_reads_;
  std::atomic<bool> armed_{true};
};

// A new fact whose create lost its acknowledgement is read back, again while the read fails:
// kept, it is told created; not kept, failed; when no read answers in time, of unknown
// outcome, never failed. A retry of the same fact then leaves one copy.
TEST(ServiceAddTest, ACreateWhoseAcknowledgementWasLostIsReadBack) {
  struct Case {
    std::string name;
    bool lands;
    int failing_reads;
    std::string outcome;  // "created", "failed" or "unknown"
  };
  // A million failing reads far outlast the request's 500 ms, so the last case never gets an
  // answer. In the third case the read that finally succeeds finds no row, which settles the
  // create as failed.
  const Case cases[] = {
      {"kept, read at once", true, 0, "created"},
      {"kept, read once the store answers again", true, 2, "created"},
      {"not kept", false, 2, "failed"},
      {"kept, never read in time", true, 1000000, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<MemoryRepo>();
    auto repo = std::make_shared<LostCreateAck>(inner, c.lands, c.failing_reads);
    auto logs = log::NewCaptureLogger();
    auto svc = NewService(repo, nullptr, Options{.Logger = logs.logger});
    // The request's own deadline ends the read-back.
    auto [request, end] = WithTimeout(bg, std::chrono::milliseconds(500));
    auto got = svc->Add(request, Req("u1", "Kullanıcı kahveyi şekersiz içer."));
    end();
    if (c.outcome == "created") {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Outcome, OutcomeCreated);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), storage::ErrUnavailable)) << got.error().Message();
      // Both kinds of failure match ErrUnavailable; the unknown-outcome mark alone tells a caller
      // that the row may exist. It must be absent when a read has shown that nothing was written.
      EXPECT_EQ(errors::Is(got.error(), storage::ErrOutcomeUnknown), c.outcome == "unknown")
          << got.error().Message();
    }
    // Asks the inner store itself, so the row counts even where the service could not learn of it.
    EXPECT_EQ(*inner->Count(bg, "u1"), c.lands ? 1 : 0);

    // The same fact again, with the store answering: one copy.
    auto bare = std::make_shared<memtest::ForwardingRepo>(inner);
    // A new service over a plain forwarder: the retry meets the existing row by its fact, or
    // creates it where the first create never landed.
    auto again = NewService(bare, nullptr, Options{.Logger = logs.logger});
    ASSERT_TRUE(again->Add(bg, Req("u1", "Kullanıcı kahveyi şekersiz içer.")));
    EXPECT_EQ(*inner->Count(bg, "u1"), 1);
    (void)again->Close(bg);
    (void)svc->Close(bg);
  }
}

TEST(ServiceAddTest, EmbeddingProblemsNeverFailTheWrite) {
  struct Case {
    std::string name;
    bool with_embedder;
    bool failing;
    bool warned;
  };
  const Case cases[] = {
      {"no embedder", false, false, false},
      {"failing embedder", true, true, true},
  };
  for (const auto& c : cases) {
    Fixture f(0, c.with_embedder);
    // Without an embedder the fixture still owns this fake but never hands it to the service, so
    // the setting has no effect there.
    f.embedder->SetFailing(c.failing);
    Written w = f.MustAdd(Req("u1", "Kullanıcı kedi besliyor."));
    EXPECT_EQ(w.Outcome, OutcomeCreated) << c.name;
    // The returned memory lacks its vector in any case, so only the stored one can show that none
    // was saved.
    Memory stored = *f.repo->Get(bg, "u1", w.Memory.ID);
    EXPECT_TRUE(stored.Embedding.empty()) << c.name;
    EXPECT_TRUE(stored.EmbedModel.empty()) << c.name;
    EXPECT_EQ(f.logs.sink->Contains("anı embedding'i üretilemedi"), c.warned) << c.name;
  }
}

TEST(ServiceUpdateTest, Edits) {
  Fixture f;
  Written w = f.MustAdd(Req("u1", "Kullanıcı kahve sever.", OriginAuto));
  f.bus->Clear();
  const int embeds = f.embedder->Calls();

  // Other letter case but the same fact: the text is replaced without another call to the model.
  // The unset kind passes, and the importance of 0.0 is taken as given, not as missing.
  UpdateRequest spelling{"u1", w.Memory.ID, "KULLANICI kahve sever.", {}, {}, 0.0};
  Memory m = *f.svc->Update(bg, spelling);
  EXPECT_EQ(m.Content, "KULLANICI kahve sever.");
  EXPECT_DOUBLE_EQ(m.Importance, 0);  // no default on edits
  EXPECT_EQ(m.Origin, OriginUser);
  EXPECT_EQ(f.embedder->Calls(), embeds);  // same fact: the vector still fits
  EXPECT_EQ(f.repo->Get(bg, "u1", w.Memory.ID)->EmbedModel, "embed-a");

  // Tea instead of coffee is a new fact, so the old vector no longer fits. With the model failing,
  // the edit still goes through and the stored model name is cleared.
  f.embedder->SetFailing(true);
  UpdateRequest new_fact{"u1", w.Memory.ID, "Kullanıcı çay sever.", {}, std::vector<std::string>{},
                         {}};
  m = *f.svc->Update(bg, new_fact);
  EXPECT_TRUE(f.repo->Get(bg, "u1", w.Memory.ID)->EmbedModel.empty());
  EXPECT_TRUE(f.logs.sink->Contains("düzenlenen anının embedding'i üretilemedi"));
  EXPECT_EQ(f.bus->Types(), (std::vector<std::string>{"MemoryUpdated", "MemoryUpdated"}));

  // An empty kind that is given is refused, unlike an unset one; the empty tag list is accepted,
  // so tags are not among the reported fields.
  UpdateRequest bad{"u1", w.Memory.ID, "ab", std::string(""), std::vector<std::string>{},
                    -0.1};
  auto refused = f.svc->Update(bg, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fieldsOf(refused.error()), (std::vector<std::string>{"content", "kind", "importance"}));
  EXPECT_EQ(f.repo->Get(bg, "u1", w.Memory.ID)->Content, "Kullanıcı çay sever.");

  // Another user's memory is answered as not found, just as if the id did not exist.
  UpdateRequest foreign{"u2", w.Memory.ID, "Başka biri.", {}, {}, {}};
  EXPECT_TRUE(errors::Is(f.svc->Update(bg, foreign).error(), ErrNotFound));
}

TEST(ServiceTest, DeleteListAndCount) {
  Fixture f;
  Written w = f.MustAdd(Req("u1", "Kullanıcı kahve sever."));
  f.bus->Clear();
  // Deleting nothing is a success with a count of 0 and publishes no event.
  EXPECT_EQ(*f.svc->DeleteAll(bg, "u2"), 0);
  EXPECT_TRUE(f.bus->Events().empty());

  // The kind is bad here too, yet only the user is reported: List stops at its first problem,
  // where Add gathers them all.
  EXPECT_EQ(fieldsOf(f.svc->List(bg, Filter{" ", "x", "", ""}, 0, 0).error()),
            std::vector<std::string>{"userId"});
  EXPECT_EQ(fieldsOf(f.svc->List(bg, Filter{"u1", "x", "", ""}, 0, 0).error()),
            std::vector<std::string>{"kind"});
  // A limit of 0 does not mean no rows; the one memory still comes back.
  EXPECT_EQ(f.svc->List(bg, Filter{"u1", "", "", ""}, 0, 0)->size(), 1u);
  EXPECT_EQ(*f.svc->Count(bg, "u1"), 1);
  EXPECT_TRUE(f.svc->Get(bg, "u1", w.Memory.ID)->Embedding.empty());

  EXPECT_TRUE(errors::Is(f.svc->Delete(bg, "u2", w.Memory.ID), ErrNotFound));
  EXPECT_FALSE(f.svc->Delete(bg, "u1", w.Memory.ID));
  f.MustAdd(Req("u1", "Birinci."));
  f.MustAdd(Req("u1", "İkinci."));
  EXPECT_EQ(*f.svc->DeleteAll(bg, "u1"), 2);
  // Since the Clear above, the events run from the single deletion through two adds to the
  // deletion of all. The single one carries the memory's id, the last one the number removed, 2,
  // in one event for both rows.
  auto events = f.bus->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().Type, "MemoryDeleted");
  EXPECT_EQ(events.front().Data["id"], w.Memory.ID);
  EXPECT_EQ(events.back().Type, "MemoryDeleted");
  EXPECT_EQ(events.back().Data["count"], 2);
}

}  // namespace
}  // namespace kuvo::memory
