/*
 * Runs one set of tests against both implementations of memory::Repository, the one built without
 * a database and the one on Mongo, so that a caller sees the same behaviour from either. The test
 * parameter picks the store in SetUp, and from there on the shared tests speak only to the
 * interface in repo_. Concurrent cases go through Race, which reports how many callers won and how
 * many were refused with the expected error. The last two tests use the Mongo repository directly
 * on a closed database, to tell checks made beforehand from failures of the database.
 */
#include <condition_variable>
#include <mutex>

#include "internal/memory/service.hpp"
#include "internal/memory/test_support.hpp"
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/memories.hpp"

namespace kuvo::mongostore {
namespace {

class MemoryStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  // The store is built anew for each test, which is why identifiers such as "m1" can be used again
  // in the next one.
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      repo_ = std::make_shared<memory::MemoryRepo>();
    } else {
      db_ = FreshDB();
      repo_ = std::make_shared<MemoryRepo>(db_->Coll("memories"));
    }
  }

  // The default update time lies five seconds after the creation time. Tests that expect UpdatedAt
  // to stay unchanged, or ties to be settled by identifier, rely on this shared value.
  memory::Memory mem(std::string id, std::string content, std::string user = "u1",
                     std::int64_t updated_ms = 1600000005000) {
    memory::Memory m;
    m.ID = std::move(id);
    m.UserID = std::move(user);
    m.Kind = memory::KindLongTerm;
    // The hash has to be taken before the next line moves the content away.
    m.Hash = memory::HashOf(content);
    m.Content = std::move(content);
    m.Tags = {"ev"};
    m.Origin = memory::OriginAuto;
    m.Importance = 0.5;
    m.CreatedAt = At(1600000000000);
    m.UpdatedAt = At(updated_ms);
    return m;
  }

  // A failed ASSERT leaves only this helper, so the calling test reports the failure and carries
  // on.
  void create(const memory::Memory& m) { ASSERT_FALSE(repo_->Create(ctx_, m)) << m.ID; }

  Context ctx_ = Context::Background();
  // Stays null for the store without a database. It is declared before repo_, so the repository is
  // released first and the database after it.
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<memory::Repository> repo_;
};

TEST_P(MemoryStoreContract, MemoryComesBackWholeAndOnlyToItsOwner) {
  // The fields set below differ from the defaults of mem, so a key that is lost or swapped between
  // writing and reading shows up in the comparison.
  memory::Memory m = mem("m1", "Kullanıcı Ankara'da yaşıyor.");
  m.Kind = memory::KindEpisodic;
  m.Tags = {"şehir", "ev"};
  m.Origin = memory::OriginUser;
  m.ConversationID = "c1";
  m.Importance = 0.75;
  m.UseCount = 3;
  m.LastUsedAt = At(1600000009000);
  // These numbers, like the importance of 0.75, have exact binary forms, so they can be compared
  // for equality after the round trip.
  m.Embedding = {0.25f, -1.5f, 3.125f};
  m.EmbedModel = "nomic";
  create(m);

  // Both lookups have to return the complete memory, vector included, which List would leave out.
  for (auto got : {repo_->Get(ctx_, "u1", "m1"), repo_->GetByHash(ctx_, "u1", m.Hash)}) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ID, m.ID);
    EXPECT_EQ(got->UserID, m.UserID);
    EXPECT_EQ(got->Kind, m.Kind);
    EXPECT_EQ(got->Content, m.Content);
    EXPECT_EQ(got->Tags, m.Tags);
    EXPECT_EQ(got->Origin, m.Origin);
    EXPECT_EQ(got->ConversationID, m.ConversationID);
    EXPECT_EQ(got->Importance, m.Importance);
    EXPECT_EQ(got->UseCount, m.UseCount);
    EXPECT_EQ(got->LastUsedAt, m.LastUsedAt);
    EXPECT_EQ(got->CreatedAt, m.CreatedAt);
    EXPECT_EQ(got->UpdatedAt, m.UpdatedAt);
    EXPECT_EQ(got->Hash, m.Hash);
    EXPECT_EQ(got->Embedding, m.Embedding);
    EXPECT_EQ(got->EmbedModel, m.EmbedModel);
  }
  // Empty optional fields stay empty.
  create(mem("m2", "Çay sever."));
  auto plain = repo_->Get(ctx_, "u1", "m2");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->LastUsedAt.has_value());
  EXPECT_TRUE(plain->Embedding.empty());
  EXPECT_EQ(plain->ConversationID, "");

  // Another user's memory gives the same error as an unknown identifier, so the answer does not
  // reveal that it exists.
  EXPECT_TRUE(errors::Is(repo_->Get(ctx_, "u2", "m1").error(), memory::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->GetByHash(ctx_, "u2", m.Hash).error(), memory::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->Get(ctx_, "u1", "nope").error(), memory::ErrNotFound));
}

TEST_P(MemoryStoreContract, OneMemoryPerUserAndContentHash) {
  create(mem("m1", "Kullanıcı İzmir'de yaşıyor."));
  // The same fact in other letters hashes alike.
  EXPECT_TRUE(errors::Is(repo_->Create(ctx_, mem("m2", "kullanici izmir'de yasiyor.")),
                         memory::ErrDuplicate));
  // The content is new here and only the identifier is taken, which must give the same error as a
  // repeated hash.
  EXPECT_TRUE(errors::Is(repo_->Create(ctx_, mem("m1", "Başka bir anı.")), memory::ErrDuplicate));
  // Another user may hold the same fact.
  create(mem("m3", "Kullanıcı İzmir'de yaşıyor.", "u2"));
  EXPECT_EQ(*repo_->Count(ctx_, "u1"), 1);
  EXPECT_EQ(*repo_->Count(ctx_, "u2"), 1);
}

TEST_P(MemoryStoreContract, ListIsNewestFirstTiesByIdPagedAndWithoutVectors) {
  // The variable names do not match the identifiers: variable a holds "b". The memories are
  // created in the order "b", "c", "a", "d", while the expected order is "a", "c", "d", "b", so a
  // store that just returned them as inserted would fail.
  memory::Memory a = mem("b", "Anı bir tane.", "u1", 1600000001000);
  memory::Memory b = mem("c", "Anı iki tane.", "u1", 1600000003000);
  memory::Memory c = mem("a", "Anı üç tane.", "u1", 1600000003000);
  memory::Memory d = mem("d", "Anı dört tane.", "u1", 1600000002000);
  c.Embedding = {1, 2};
  c.EmbedModel = "nomic";
  for (const auto& m : {a, b, c, d}) create(m);
  create(mem("z", "Başkasının anısı.", "u2"));

  struct Case {
    int limit, offset;
    std::vector<std::string> want;
  };
  // A limit of 0 means no limit and a negative offset counts as 0. Limit 2 with offset 1 skips "a"
  // and gives "c" and "d". An offset at or past the four memories gives an empty list, not an
  // error.
  for (const Case& tc : {Case{0, 0, {"a", "c", "d", "b"}}, Case{2, 1, {"c", "d"}},
                         Case{0, -3, {"a", "c", "d", "b"}}, Case{0, 4, {}}, Case{5, 9, {}}}) {
    auto got = repo_->List(ctx_, {.UserID = "u1"}, tc.limit, tc.offset);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(IDs(*got), tc.want) << "limit " << tc.limit << " offset " << tc.offset;
  }
  auto all = repo_->List(ctx_, {.UserID = "u1"}, 0, 0);
  ASSERT_TRUE(all);
  for (const auto& m : *all) EXPECT_TRUE(m.Embedding.empty()) << m.ID;
  // The first memory is "a", the one created with a vector: its model name is kept although the
  // vector is left out.
  EXPECT_EQ(all->front().EmbedModel, "nomic");

  auto searchable = repo_->Searchable(ctx_, "u1");
  ASSERT_TRUE(searchable);
  EXPECT_EQ(IDs(*searchable), (std::vector<std::string>{"a", "c", "d", "b"}));
  // Same order as List, but here the vector has to be present.
  EXPECT_EQ(searchable->front().Embedding, (std::vector<float>{1, 2}));
}

TEST_P(MemoryStoreContract, ListFilters) {
  // This text and the next differ only around "a.b" and "axb", so a query read as a pattern, where
  // the dot stands for any character, would find both.
  memory::Memory dot = mem("m1", "Dosya adı a.b olmalı.");
  dot.Tags = {"proje x", "iş"};
  memory::Memory other = mem("m2", "Dosya adı axb olmamalı.");
  other.Kind = memory::KindSemantic;
  memory::Memory city = mem("m3", "ANKARA'da yaşıyor.");
  city.Tags = {"proje"};
  for (const auto& m : {dot, other, city}) create(m);
  // Repeats the text of "m1" for another user and would turn up in several cases if the user
  // condition were lost.
  create(mem("m9", "Dosya adı a.b olmalı.", "u2"));

  struct Case {
    memory::Filter f;
    std::vector<std::string> want;
  };
  // All memories share one update time, so results come in order of identifier. Tags are trimmed,
  // lowered and compared whole, a blank query adds no condition, and ".*" is looked for as plain
  // text. The kind that looks like a query operator is compared as an ordinary string and so
  // matches nothing.
  const Case cases[] = {
      {{.UserID = "u1", .Kind = memory::KindSemantic}, {"m2"}},
      {{.UserID = "u1", .Tag = "  PROJE X  "}, {"m1"}},
      {{.UserID = "u1", .Tag = "proj"}, {}},
      {{.UserID = "u1", .Query = "   "}, {"m1", "m2", "m3"}},
      {{.UserID = "u1", .Query = " a.b "}, {"m1"}},
      {{.UserID = "u1", .Query = "ankara"}, {"m3"}},
      {{.UserID = "u1", .Query = ".*"}, {}},
      {{.UserID = "u1", .Kind = memory::KindLongTerm, .Query = "dosya"}, {"m1"}},
      {{.UserID = "u1", .Kind = "{\"$ne\":\"\"}"}, {}},
      {{.UserID = ""}, {}},
  };
  for (const Case& tc : cases) {
    auto got = repo_->List(ctx_, tc.f, 0, 0);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(IDs(*got), tc.want) << "kind " << tc.f.Kind << " tag " << tc.f.Tag << " query "
                                  << tc.f.Query;
  }
}

TEST_P(MemoryStoreContract, UpdateReplacesWhollyWithinItsOwner) {
  create(mem("m1", "Kahveyi sade içer."));
  create(mem("m2", "Çayı şekersiz içer."));
  memory::Memory changed = mem("m1", "Kahveyi sütlü içer.", "u1", 1600000009000);
  // The stored memory has the tag "ev"; an update that merged fields instead of replacing the
  // document would leave it there.
  changed.Tags = {};
  changed.UseCount = 4;
  ASSERT_FALSE(repo_->Update(ctx_, changed));
  auto got = repo_->Get(ctx_, "u1", "m1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "Kahveyi sütlü içer.");
  EXPECT_EQ(got->Hash, changed.Hash);
  EXPECT_TRUE(got->Tags.empty());
  EXPECT_EQ(got->UseCount, 4);
  EXPECT_EQ(got->UpdatedAt, changed.UpdatedAt);

  // The content of another memory of the same user is refused and changes nothing.
  EXPECT_TRUE(errors::Is(repo_->Update(ctx_, mem("m1", "çayı ŞEKERSİZ içer.")),
                         memory::ErrDuplicate));
  EXPECT_EQ(repo_->Get(ctx_, "u1", "m1")->Content, "Kahveyi sütlü içer.");
  // Another user's memory, or none, is not found, and nothing is inserted.
  EXPECT_TRUE(errors::Is(repo_->Update(ctx_, mem("m1", "Ele geçirildi.", "u2")),
                         memory::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->Update(ctx_, mem("m7", "Yeni bir anı.")), memory::ErrNotFound));
  // An update that inserted when nothing matched would raise one of these counts.
  EXPECT_EQ(*repo_->Count(ctx_, "u1"), 2);
  EXPECT_EQ(*repo_->Count(ctx_, "u2"), 0);
  EXPECT_EQ(repo_->Get(ctx_, "u1", "m1")->Content, "Kahveyi sütlü içer.");
}

TEST_P(MemoryStoreContract, SetEmbeddingChangesOnlyTheVector) {
  memory::Memory m = mem("m1", "Kedisinin adı Tarçın.");
  create(m);
  ASSERT_FALSE(repo_->SetEmbedding(ctx_, "u1", "m1", {0.5f, 0.25f}, "nomic"));
  auto got = repo_->Get(ctx_, "u1", "m1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Embedding, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(got->EmbedModel, "nomic");
  // A new vector is not an edit of the memory, so it must not move it to the front of the list.
  EXPECT_EQ(got->UpdatedAt, m.UpdatedAt);
  EXPECT_EQ(got->Content, m.Content);

  EXPECT_TRUE(errors::Is(repo_->SetEmbedding(ctx_, "u2", "m1", {1}, "x"), memory::ErrNotFound));
  ASSERT_FALSE(repo_->Delete(ctx_, "u1", "m1"));
  // A vector that arrives after the memory was deleted must be refused and must not bring the
  // memory back.
  EXPECT_TRUE(errors::Is(repo_->SetEmbedding(ctx_, "u1", "m1", {1}, "x"), memory::ErrNotFound));
}

TEST_P(MemoryStoreContract, TouchCountsUseOfTheOwnersMemoriesOnly) {
  create(mem("m1", "Sabahları koşar."));
  create(mem("m2", "Akşamları okur."));
  create(mem("x1", "Başkasının anısı.", "u2"));
  const timefmt::Time at = At(1600000100000);
  // The unknown identifier and the other user's "x1" are passed over without an error, and the two
  // owned memories are still counted.
  ASSERT_FALSE(repo_->Touch(ctx_, "u1", {"m1", "m2", "unknown", "x1"}, at));
  ASSERT_FALSE(repo_->Touch(ctx_, "u1", {"m1"}, At(1600000200000)));
  // Uses the latest time of the three calls, so an empty list taken to mean all memories would
  // show up in both the counts and the times below.
  ASSERT_FALSE(repo_->Touch(ctx_, "u1", {}, At(1600000300000)));

  struct Case {
    std::string user, id;
    int uses;
    std::optional<timefmt::Time> last;
  };
  // "m1" was touched twice and keeps the time of the second call, "m2" once, and "x1" has neither
  // a use nor a time.
  for (const Case& tc : {Case{"u1", "m1", 2, At(1600000200000)}, Case{"u1", "m2", 1, at},
                         Case{"u2", "x1", 0, std::nullopt}}) {
    auto got = repo_->Get(ctx_, tc.user, tc.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->UseCount, tc.uses) << tc.id;
    EXPECT_EQ(got->LastUsedAt, tc.last) << tc.id;
    // Using a memory does not count as changing it.
    EXPECT_EQ(got->UpdatedAt, At(1600000005000)) << tc.id;
  }
}

TEST_P(MemoryStoreContract, ConcurrentTouchesAllCountAndRacingCreatesOneWins) {
  create(mem("m1", "Sık hatırlanan anı."));
  constexpr int kThreads = 8;
  RaceOutcome race = Race(
      kThreads,
      [&](int i) {
        if (Error err = repo_->Touch(ctx_, "u1", {"m1"}, At(1600000100000))) return err;
        // Each thread brings its own identifier but the same content, so the creates can collide
        // only on the hash.
        return repo_->Create(ctx_, mem("r" + std::to_string(i), "Aynı anda öğrenilen anı."));
      },
      memory::ErrDuplicate);
  // An increment made by reading the count and writing it back could lose some of the eight.
  EXPECT_EQ(repo_->Get(ctx_, "u1", "m1")->UseCount, kThreads);
  EXPECT_EQ(race.won, 1);
  EXPECT_EQ(race.refused, kThreads - 1);
}

TEST_P(MemoryStoreContract, DeleteStaysWithinItsOwner) {
  create(mem("m1", "Birinci anı."));
  create(mem("m2", "İkinci anı."));
  create(mem("x1", "Başkasının anısı.", "u2"));
  // Tried while "m1" still exists, so the error can come only from the wrong owner.
  EXPECT_TRUE(errors::Is(repo_->Delete(ctx_, "u2", "m1"), memory::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->Delete(ctx_, "u1", "nope"), memory::ErrNotFound));
  ASSERT_FALSE(repo_->Delete(ctx_, "u1", "m1"));
  EXPECT_EQ(*repo_->Count(ctx_, "u1"), 1);

  // Only "m2" is left by now, hence 1. The second call finds nothing and still succeeds with 0.
  EXPECT_EQ(*repo_->DeleteAll(ctx_, "u1"), 1);
  EXPECT_EQ(*repo_->DeleteAll(ctx_, "u1"), 0);
  EXPECT_EQ(*repo_->Count(ctx_, "u1"), 0);
  EXPECT_EQ(*repo_->Count(ctx_, "u2"), 1);
}

// A store whose counts wait for one another: each answer is held until `writers` counts were
// made or a short while has passed, so writers that the service does not keep apart all count
// the same number before any of them writes.
class CountsInStep final : public memory::memtest::ForwardingRepo {
 public:
  // The number of writers should match the callers that really count at the same time; with fewer
  // callers, each count waits out the full time.
  CountsInStep(std::shared_ptr<memory::Repository> inner, int writers)
      : ForwardingRepo(std::move(inner)), writers_(writers) {}

  Result<int> Count(const Context& c, const std::string& user) override {
    // Counted before the lock is taken, so the counts themselves can overlap and the number held
    // back below may be out of date when it is returned, which is what the test wants.
    auto n = ForwardingRepo::Count(c, user);
    std::unique_lock l(mu_);
    ++counted_;
    cv_.notify_all();
    // Waiting releases the mutex, so other callers can get in and raise the number. The time limit
    // is needed for a service that lets in one writer at a time: the others could not count until
    // the first is done, and it would wait forever. The counter is never reset, so once it has
    // reached the number of writers, later counts return at once.
    cv_.wait_for(l, std::chrono::milliseconds(250), [&] { return counted_ >= writers_; });
    return n;
  }

 private:
  const int writers_;
  std::mutex mu_;
  std::condition_variable cv_;
  int counted_ = 0;
};

// Writers of new facts for one user at once, one place below the cap of 500: exactly one is
// acknowledged, the others are refused with the limit, and the user holds 500 memories.
TEST_P(MemoryStoreContract, ConcurrentAddsNeverGoPastTheCap) {
  // The number in the text gives each memory its own hash. They are created directly in the store,
  // so the service and its slowed counts are not involved.
  for (int i = 0; i < 499; ++i) {
    create(mem("m" + std::to_string(i), "Önceden bilinen anı numarası " + std::to_string(i)));
  }
  // If the cap were counted over all users, this one would bring the total to 500 and every writer
  // would be refused.
  create(mem("x1", "Başka bir kullanıcının anısı.", "u2"));
  constexpr int kWriters = 8;
  // Only the service sees the wrapped store; the final counts below go to repo_ and do not wait.
  auto svc = memory::NewService(std::make_shared<CountsInStep>(repo_, kWriters), nullptr, {});
  // The callback runs on several threads, and the vector of refusals is shared by them.
  std::mutex mu;
  std::vector<std::string> refusals;
  RaceOutcome race = Race(
      kWriters,
      [&](int i) -> Error {
        auto got = svc->Add(ctx_, memory::AddRequest{.UserID = "u1",
                                                     .Content = "Yarışan yeni anı " +
                                                                std::to_string(i)});
        if (got) return {};
        std::lock_guard l(mu);
        refusals.push_back(got.error().Message());
        return got.error();
      },
      memory::ErrLimitReached);
  EXPECT_EQ(race.won, 1);
  EXPECT_EQ(race.refused, kWriters - 1);
  // Race looks at which error it was; this also fixes the exact text, so a prefix added on the way
  // would fail.
  for (const auto& r : refusals) EXPECT_EQ(r, "memory: kullanıcı başına anı sınırına ulaşıldı");
  EXPECT_EQ(*repo_->Count(ctx_, "u1"), 500);
  EXPECT_EQ(*repo_->Count(ctx_, "u2"), 1);
  (void)svc->Close(ctx_);
}

// Runs each TEST_P above once per store. A further store needs a value here and a branch in SetUp.
INSTANTIATE_TEST_SUITE_P(Stores, MemoryStoreContract,
                         ::testing::Values(Backend::Memory, Backend::Mongo), BackendName);

// The database is closed before the calls, so one that got as far as the collection would fail
// with another message. The exact text therefore shows that the check came first.
TEST(MongoMemoryRepo, RefusalsComeBeforeAnyDatabaseCall) {
  auto db = FreshDB();
  MemoryRepo repo(db->Coll("memories"));
  (void)db->Close(Context::Background());
  const Context ctx = Context::Background();
  // Each of the two lacks a different field, so both halves of the condition are exercised.
  memory::Memory no_user{.ID = "m1"};
  memory::Memory no_id{.UserID = "u1"};
  struct Case {
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {repo.Create(ctx, no_user), "mongostore: anı kimliği ve kullanıcısı gerekli"},
      {repo.Create(ctx, no_id), "mongostore: anı kimliği ve kullanıcısı gerekli"},
      {repo.Update(ctx, no_user), "mongostore: anı kimliği ve kullanıcısı gerekli"},
      {repo.DeleteAll(ctx, "").error(), "mongostore: kullanıcı gerekli"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want);
  // An empty list of identifiers sends nothing, so the closed connection is never noticed.
  EXPECT_FALSE(repo.Touch(ctx, "u1", {}, At(0)));
}

// The counterpart of the test above: the arguments are complete, so each call passes its checks
// and meets the closed database.
TEST(MongoMemoryRepo, DatabaseFailuresAreWrappedWithTheCauseKept) {
  auto db = FreshDB();
  MemoryRepo repo(db->Coll("memories"));
  (void)db->Close(Context::Background());
  const Context ctx = Context::Background();
  memory::Memory m{.ID = "m1", .UserID = "u1"};
  struct Case {
    Error err;
    std::string prefix;
  };
  // Each prefix ends with a colon and a space, where the text of the cause follows. DeleteAll
  // already fails at its first step, the count, which reports the same message as a failed delete.
  const Case cases[] = {
      {repo.Count(ctx, "u1").error(), "mongostore: anılar sayılamadı: "},
      {repo.Create(ctx, m), "mongostore: anı eklenemedi: "},
      {repo.Delete(ctx, "u1", "m1"), "mongostore: anı silinemedi: "},
      {repo.DeleteAll(ctx, "u1").error(), "mongostore: anılar silinemedi: "},
      {repo.Get(ctx, "u1", "m1").error(), "mongostore: anı okunamadı: "},
      {repo.GetByHash(ctx, "u1", "h").error(), "mongostore: anı okunamadı: "},
      {repo.List(ctx, {.UserID = "u1"}, 0, 0).error(), "mongostore: anılar okunamadı: "},
      {repo.Searchable(ctx, "u1").error(), "mongostore: anılar okunamadı: "},
      {repo.SetEmbedding(ctx, "u1", "m1", {1}, "x"), "mongostore: anı vektörü yazılamadı: "},
      {repo.Touch(ctx, "u1", {"m1"}, At(0)), "mongostore: anı kullanımı yazılamadı: "},
      {repo.Update(ctx, m), "mongostore: anı güncellenemedi: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.err.Message().starts_with(c.prefix)) << c.err.Message();
    // The wrapped error must still be recognised as its cause, so callers can test for ErrClosed
    // without reading the text.
    EXPECT_TRUE(errors::Is(c.err, storage::ErrClosed)) << c.err.Message();
  }
}

}  // namespace
}  // namespace kuvo::mongostore
