#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/mongostore.hpp"

namespace kuvo::mongostore {
namespace {

class UserStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      store_ = user::NewMemoryStore();
      return;
    }
    db_ = FreshDB();
    auto repo = std::make_shared<userRepo>(db_->Coll("users"));
    ASSERT_FALSE(repo->EnsureIndexes(ctx_));
    store_ = repo;
  }

  user::User make(std::string id, std::string name) {
    user::User u;
    u.ID = std::move(id);
    u.Username = std::move(name);
    u.PasswordHash = "$2y$hash";
    u.Role = "user";
    u.CreatedAt = At(1700000000123);
    return u;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<user::Store> store_;
};

TEST_P(UserStoreContract, StoresTheNormalisedNameAndFindsItInAnyCase) {
  user::User u = make("u1", " Deneme ");
  u.DisplayName = "Deneme Kişi";
  u.Disabled = true;
  u.Role = "admin";
  ASSERT_FALSE(store_->Create(ctx_, u));

  auto got = store_->ByUsername(ctx_, "DENEME");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Username, "deneme");
  EXPECT_EQ(got->ID, "u1");
  EXPECT_EQ(got->PasswordHash, "$2y$hash");
  EXPECT_EQ(got->Role, "admin");
  EXPECT_TRUE(got->Disabled);
  EXPECT_EQ(got->DisplayName, "Deneme Kişi");
  EXPECT_EQ(got->CreatedAt, At(1700000000123));
  EXPECT_EQ(got->LastLoginAt, timefmt::Time{});

  auto byID = store_->ByID(ctx_, "u1");
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->Username, "deneme");
}

TEST_P(UserStoreContract, SecondAccountWithTheSameNormalisedNameIsRefused) {
  ASSERT_FALSE(store_->Create(ctx_, make("u1", "deneme")));
  EXPECT_TRUE(errors::Is(store_->Create(ctx_, make("u2", "  DENEME")), user::ErrUsernameTaken));
  auto all = store_->List(ctx_, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  EXPECT_TRUE(errors::Is(store_->ByID(ctx_, "u2").error(), user::ErrNotFound));
}

TEST_P(UserStoreContract, MissingAccountsAreNotFound) {
  EXPECT_TRUE(errors::Is(store_->ByID(ctx_, "nope").error(), user::ErrNotFound));
  EXPECT_TRUE(errors::Is(store_->ByUsername(ctx_, "nope").error(), user::ErrNotFound));
}

TEST_P(UserStoreContract, ListIsOrderedByNameAndCapped) {
  for (const auto& [id, name] : {std::pair{"1", "b"}, {"2", "a"}, {"3", "c"}}) {
    ASSERT_FALSE(store_->Create(ctx_, make(id, std::string(name) + "ccount")));
  }
  struct Case {
    int limit;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{2, {"account", "bccount"}}, Case{0, {"account", "bccount", "cccount"}},
                        Case{-1, {"account", "bccount", "cccount"}}}) {
    auto got = store_->List(ctx_, c.limit);
    ASSERT_TRUE(got);
    std::vector<std::string> names;
    for (const auto& u : *got) names.push_back(u.Username);
    EXPECT_EQ(names, c.want) << "limit " << c.limit;
  }
}

TEST_P(UserStoreContract, LastLoginIsStoredInWholeSeconds) {
  ASSERT_FALSE(store_->Create(ctx_, make("u1", "deneme")));
  ASSERT_FALSE(store_->UpdateLastLogin(ctx_, "u1", 1700000123));
  EXPECT_EQ(store_->ByID(ctx_, "u1")->LastLoginAt, At(1700000123000));
}

INSTANTIATE_TEST_SUITE_P(Stores, UserStoreContract,
                         ::testing::Values(Backend::Memory, Backend::Mongo), BackendName);

TEST(UserRepo, RefusesAnAccountWithoutIdBeforeAnyDatabaseCall) {
  auto db = FreshDB();
  userRepo repo(db->Coll("users"));
  (void)db->Close(Context::Background());
  Error err = repo.Create(Context::Background(), user::User{.Username = "x"});
  EXPECT_EQ(err.Message(), "mongostore: kullanıcı kimliği gerekli");
}

// The login ignores this result; the database store does not look at the match count.
TEST(UserRepo, LastLoginOfAnUnknownIdSucceeds) {
  auto db = FreshDB();
  userRepo repo(db->Coll("users"));
  EXPECT_FALSE(repo.UpdateLastLogin(Context::Background(), "nobody", 5));
}

TEST(UserRepo, CreatesTheIndexesUnderTheDefaultNames) {
  auto db = FreshDB();
  userRepo repo(db->Coll("users"));
  ASSERT_FALSE(repo.EnsureIndexes(Context::Background()));
  // Creating them again is a no-op, so every start may do it.
  ASSERT_FALSE(repo.EnsureIndexes(Context::Background()));
  storage::Doc a;
  a.Str("_id", "x").Str("username", "same");
  storage::Doc b;
  b.Str("_id", "y").Str("username", "same");
  ASSERT_FALSE(db->Coll("users").InsertOne(Context::Background(), a));
  EXPECT_TRUE(storage::IsDuplicateKey(db->Coll("users").InsertOne(Context::Background(), b)));
}

}  // namespace
}  // namespace kuvo::mongostore
