#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/mongostore.hpp"
#include "internal/storage/readback.hpp"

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

// An account as a registration makes it, under the id the server chose and the hash it made.
user::User registration(std::string id, std::string hash) {
  user::User u;
  u.ID = std::move(id);
  u.Username = "deneme";
  u.PasswordHash = std::move(hash);
  u.Role = "admin";
  u.CreatedAt = At(1700000000000);
  return u;
}

// The account store seen through the fault proxy, with the store's time-out given, and directly.
struct FaultyUsers : FaultyDB {
  FaultyUsers() : FaultyDB(std::chrono::seconds(2)) {
    if (Error err = check.EnsureIndexes(Context::Background())) {
      throw std::runtime_error(err.Message());
    }
  }
  userRepo repo{proxied->Coll("users")};
  userRepo check{direct->Coll("users")};
};

// A registration whose insert the database carried out with its reply lost is read back and
// told saved: found under the id the server chose with the hash it made.
TEST(UserRepoFaults, ARegistrationWhoseReplyIsLostIsSaved) {
  FaultyUsers f;
  const user::User u = registration("usr_benim", "$2b$04$benim");
  f.proxy.LoseReplies("insert", 1, "users");
  Error err = f.repo.Create(Context::Background(), u);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(f.proxy.Lost(), 1);
  auto kept = f.check.ByUsername(Context::Background(), "deneme");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ID, u.ID);
}

// A registration held on its way is told unknown, never failed: reading it back finds nothing
// while it may still land. Once it has landed, the same registration sent again is told the name
// is taken, and the account is kept once.
TEST(UserRepoFaults, AHeldRegistrationIsUnknownUntilItLands) {
  FaultyUsers f;
  const user::User u = registration("usr_benim", "$2b$04$benim");
  f.proxy.HoldNext("insert", "users");
  Error err = f.repo.Create(Context::Background(), u);
  EXPECT_TRUE(errors::Is(err, storage::ErrOutcomeUnknown)) << err.Message();
  ASSERT_TRUE(f.proxy.Deliver());
  EXPECT_EQ(f.check.ByUsername(Context::Background(), "deneme")->ID, u.ID);
  EXPECT_TRUE(errors::Is(f.repo.Create(Context::Background(), u), user::ErrUsernameTaken));
  EXPECT_EQ(f.check.List(Context::Background(), 0)->size(), 1u);
}

// Another registration of the same name, already kept, is never taken for this one when this
// one's reply is lost: the database refused it, which nobody heard, so it is not told saved.
TEST(UserRepoFaults, AnotherRegistrationOfTheNameIsNotTakenForThisOne) {
  FaultyUsers f;
  ASSERT_FALSE(f.check.Create(Context::Background(), registration("usr_onun", "$2b$04$onun")));
  f.proxy.LoseReplies("insert", 1, "users");
  Error err = f.repo.Create(Context::Background(), registration("usr_benim", "$2b$04$benim"));
  EXPECT_TRUE(errors::Is(err, storage::ErrOutcomeUnknown)) << err.Message();
  EXPECT_EQ(f.check.ByUsername(Context::Background(), "deneme")->ID, "usr_onun");
}

}  // namespace
}  // namespace kuvo::mongostore
