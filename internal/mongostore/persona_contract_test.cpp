/*
 * Holds the in-memory and the database-backed persona repositories to one contract, then checks
 * separately what the database one adds. The parameterized cases reach the store through the
 * persona::Repository pointer that SetUp fills, so a single body of expectations runs against both
 * backends. The plain tests build a PersonaRepo directly, since they depend on its unique index
 * and on closing its database.
 */
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/mongostore.hpp"

namespace kuvo::mongostore {
namespace {

class PersonaStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  // The memory branch returns early and leaves db_ null, so the shared cases must go through repo_
  // and not touch db_.
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      repo_ = persona::NewMemoryRepository();
      return;
    }
    db_ = FreshDB();
    auto repo = std::make_shared<PersonaRepo>(db_->Coll("personas"));
    // An Error converts to true when something failed, so ASSERT_FALSE here means the indexes were
    // built. The same reading applies to Delete below, while a Result is true on success.
    ASSERT_FALSE(repo->EnsureIndexes(ctx_));
    repo_ = repo;
  }

  // Each text field gets its own non-empty value and the two times lie five seconds apart, so a
  // store that dropped a field or swapped the times would fail the comparison.
  persona::Profile profile(std::string id, std::string name, std::vector<std::string> users = {}) {
    persona::Profile p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Role = "asistan";
    p.Instructions = "Kısa yanıt ver.";
    p.Notes = "not";
    p.AssignedUserIDs = std::move(users);
    p.CreatedAt = At(1600000000000);
    p.UpdatedAt = At(1600000005000);
    return p;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<persona::Repository> repo_;
};

TEST_P(PersonaStoreContract, ProfileComesBackAsStored) {
  persona::Profile p = profile("p1", "Muhasebe", {"u1", "u2"});
  auto made = repo_->Create(ctx_, p);
  ASSERT_TRUE(made) << made.error().Message();
  auto got = repo_->Get(ctx_, "p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, p.ID);
  EXPECT_EQ(got->Name, p.Name);
  EXPECT_EQ(got->Role, p.Role);
  EXPECT_EQ(got->Instructions, p.Instructions);
  EXPECT_EQ(got->Notes, p.Notes);
  EXPECT_EQ(got->AssignedUserIDs, p.AssignedUserIDs);
  EXPECT_EQ(got->CreatedAt, p.CreatedAt);
  EXPECT_EQ(got->UpdatedAt, p.UpdatedAt);

  auto missing = repo_->Get(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), persona::ErrNotFound));
}

TEST_P(PersonaStoreContract, ListsAreInByteOrderOfNames) {
  // The names are stored in an order that differs from the expected one, so a store that answered
  // in insertion order would fail.
  ASSERT_TRUE(repo_->Create(ctx_, profile("1", "ayşe", {"u1"})));
  ASSERT_TRUE(repo_->Create(ctx_, profile("2", "Çiğdem", {"u1", "u2"})));
  ASSERT_TRUE(repo_->Create(ctx_, profile("3", "Zeynep", {"u2"})));
  auto all = repo_->List(ctx_);
  ASSERT_TRUE(all);
  // In UTF-8, Z is 0x5A, a is 0x61 and Ç begins with 0xC3, which puts capitals before small
  // letters and Ç after both. A Turkish alphabetical order would give ayşe, Çiğdem, Zeynep
  // instead.
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"Zeynep", "ayşe", "Çiğdem"}));

  struct Case {
    std::string user;
    std::vector<std::string> want;
  };
  // A profile shared by two users must turn up for both, as Çiğdem does. An unknown user and an
  // empty id get an empty list, not an error.
  for (const Case& c : {Case{"u1", {"ayşe", "Çiğdem"}}, Case{"u2", {"Zeynep", "Çiğdem"}},
                        Case{"u9", {}}, Case{"", {}}}) {
    auto got = repo_->GetByUser(ctx_, c.user);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Names(*got), c.want) << "user " << c.user;
  }
}

TEST_P(PersonaStoreContract, UpdateReplacesAWholeProfileButNeverInserts) {
  ASSERT_TRUE(repo_->Create(ctx_, profile("p1", "Eski", {"u1"})));
  persona::Profile changed = profile("p1", "Yeni", {"u2"});
  // The helper stored "not" here, so an update that skipped empty fields would leave the old text
  // behind and fail below.
  changed.Notes = "";
  ASSERT_TRUE(repo_->Update(ctx_, changed));
  auto got = repo_->Get(ctx_, "p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Yeni");
  EXPECT_EQ(got->Notes, "");
  // The old assignment must be gone from the lookup by user, not merely joined by the new one.
  EXPECT_TRUE(repo_->GetByUser(ctx_, "u1")->empty());
  EXPECT_EQ(repo_->GetByUser(ctx_, "u2")->size(), 1u);

  auto missing = repo_->Update(ctx_, profile("p9", "Yok"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), persona::ErrNotFound));
  // The count shows that the refused update did not store p9 on the side.
  EXPECT_EQ(repo_->List(ctx_)->size(), 1u);
}

TEST_P(PersonaStoreContract, DeleteRemovesOnlyThatProfile) {
  ASSERT_TRUE(repo_->Create(ctx_, profile("p1", "Bir", {"u1"})));
  ASSERT_TRUE(repo_->Create(ctx_, profile("p2", "İki", {"u1"})));
  EXPECT_TRUE(errors::Is(repo_->Delete(ctx_, "nope"), persona::ErrNotFound));
  ASSERT_FALSE(repo_->Delete(ctx_, "p1"));
  EXPECT_TRUE(errors::Is(repo_->Get(ctx_, "p1").error(), persona::ErrNotFound));
  // Both profiles belong to u1, so this also shows that deleting one leaves the other's assignment
  // alone.
  EXPECT_EQ(Names(*repo_->GetByUser(ctx_, "u1")), std::vector<std::string>{"İki"});
}

INSTANTIATE_TEST_SUITE_P(Stores, PersonaStoreContract,
                         ::testing::Values(Backend::Memory, Backend::Mongo), BackendName);

// Names are unique through the database's index; the in-memory store leaves that to the service.
TEST(PersonaRepo, ATakenNameIsAFieldErrorAndChangesNothing) {
  auto db = FreshDB();
  PersonaRepo repo(db->Coll("personas"));
  const Context ctx = Context::Background();
  // The uniqueness tested below comes from this call; without it the second Muhasebe would be
  // accepted.
  ASSERT_FALSE(repo.EnsureIndexes(ctx));
  persona::Profile a{.ID = "a", .Name = "Muhasebe"};
  persona::Profile b{.ID = "b", .Name = "Satış"};
  ASSERT_TRUE(repo.Create(ctx, a));
  ASSERT_TRUE(repo.Create(ctx, b));

  // The ASSERT macros need a function returning void and leave just the lambda when they fail, so
  // the test goes on after a failed check.
  auto expectNameTaken = [](const Error& err) {
    const auto* v = errors::As<persona::ValidationError>(err);
    ASSERT_NE(v, nullptr) << err.Message();
    ASSERT_EQ(v->Errors.size(), 1u);
    EXPECT_EQ(v->Errors[0].Field, "name");
    EXPECT_EQ(v->Errors[0].Message, "bu adla bir profil zaten var");
  };
  auto dup = repo.Create(ctx, persona::Profile{.ID = "c", .Name = "Muhasebe"});
  ASSERT_FALSE(dup);
  expectNameTaken(dup.error());
  // The rename goes through Update and not Create, so both write paths must turn the duplicate key
  // into the same field error.
  auto rename = repo.Update(ctx, persona::Profile{.ID = "b", .Name = "Muhasebe"});
  ASSERT_FALSE(rename);
  expectNameTaken(rename.error());

  EXPECT_EQ(repo.List(ctx)->size(), 2u);
  EXPECT_EQ(repo.Get(ctx, "b")->Name, "Satış");
  EXPECT_TRUE(errors::Is(repo.Get(ctx, "c").error(), persona::ErrNotFound));
}

TEST(PersonaRepo, DatabaseFailuresAreWrapped) {
  auto db = FreshDB();
  PersonaRepo repo(db->Coll("personas"));
  (void)db->Close(Context::Background());
  struct Case {
    Error err;
    std::string prefix;
  };
  const Context ctx = Context::Background();
  // The calls run while the array is being filled, after the database was closed, so each row
  // already holds the error its method returned. The empty profiles suffice because the closed
  // database is what fails the call.
  const Case cases[] = {
      {repo.EnsureIndexes(ctx), "mongostore: profil indexleri kurulamadı: "},
      {repo.List(ctx).error(), "mongostore: profiller okunamadı: "},
      {repo.GetByUser(ctx, "u").error(), "mongostore: kullanıcı profilleri okunamadı: "},
      {repo.Get(ctx, "x").error(), "mongostore: profil okunamadı: "},
      {repo.Create(ctx, {}).error(), "mongostore: profil eklenemedi: "},
      {repo.Update(ctx, {}).error(), "mongostore: profil güncellenemedi: "},
      {repo.Delete(ctx, "x"), "mongostore: profil silinemedi: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.err.Message().starts_with(c.prefix)) << c.err.Message();
    // The wrapping must add its prefix without hiding the cause, which callers can still test for.
    EXPECT_TRUE(errors::Is(c.err, storage::ErrClosed));
  }
}

}  // namespace
}  // namespace kuvo::mongostore
