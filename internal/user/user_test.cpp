#include "internal/user/user.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/storage/readback.hpp"
#include "pkg/json/json.hpp"
#include "testing/heap_meter.hpp"

namespace kuvo::user {
namespace {

using namespace std::chrono_literals;

// What a store says when it cannot reach its database.
const Error kStoreDown = errors::New("Failed to read 4 bytes: socket error or timeout");

// Accounts in memory whose reads fail, while `down` is set, as a store that cannot reach its
// database: reading an account (by id or name), or listing them.
class FailingStore final : public Store {
 public:
  enum class Down { kNone, kReads, kList };
  Down down = Down::kNone;

  Result<User> ByID(const Context& ctx, const std::string& id) override {
    if (down == Down::kReads) return Fail(kStoreDown);
    return mem_.ByID(ctx, id);
  }
  Result<User> ByUsername(const Context& ctx, const std::string& name) override {
    if (down == Down::kReads) return Fail(kStoreDown);
    return mem_.ByUsername(ctx, name);
  }
  // While set, an insert is answered as of unknown outcome, carried out when `lands` is set: a
  // database whose reply was lost, or that holds the insert on its way.
  bool unknown_inserts = false;
  bool lands = false;

  Error Create(const Context& ctx, const User& u) override {
    if (!unknown_inserts) return mem_.Create(ctx, u);
    if (lands) (void)mem_.Create(ctx, u);
    return storage::ErrOutcomeUnknown;
  }
  Result<std::vector<User>> List(const Context& ctx, int limit) override {
    if (down == Down::kList) return Fail(kStoreDown);
    return mem_.List(ctx, limit);
  }
  Error UpdateLastLogin(const Context& ctx, const std::string& id, std::int64_t s) override {
    return mem_.UpdateLastLogin(ctx, id, s);
  }

 private:
  MemoryStore mem_;
};

struct Fixture {
  explicit Fixture(int cost = 4, std::chrono::nanoseconds ttl = 1h)
      : Fixture(NewMemoryStore(), cost, ttl) {}
  explicit Fixture(std::shared_ptr<Store> accounts, int cost = 4,
                   std::chrono::nanoseconds ttl = 1h)
      : store(std::move(accounts)),
        svc(*NewService(store, ttl, ServiceOptions{.BcryptCost = cost, .Clock = &clock})) {}
  timefmt::FakeClock clock;
  std::shared_ptr<Store> store;
  std::shared_ptr<Service> svc;
  Context ctx = Context::Background();
};

TEST(UsernameRules, Table) {
  struct Case {
    std::string name;
    std::string err;  // "" = valid
  } cases[] = {
      {"  Test.User ", ""},
      {"a_b", ""},
      {"ab", "kullanıcı adı en az 3 karakter olmalı"},
      {std::string(33, 'a'), "kullanıcı adı en fazla 32 karakter olabilir"},
      {std::string(32, 'a'), ""},
      {"test user", "kullanıcı adı yalnızca harf, rakam, _ . - içerebilir"},
      {"çağrı", "kullanıcı adı yalnızca harf, rakam, _ . - içerebilir"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = ValidUsername(tc.name);
    EXPECT_EQ(err ? err.Message() : "", tc.err);
  }
  EXPECT_EQ(NormalizeUsername("  Test.User "), "test.user");
}

TEST(Register, PasswordRulesInBytes) {
  Fixture f;
  struct Case {
    std::string name, password, err;
  } cases[] = {
      {"pw7", std::string(7, 'x'), "parola en az 8 karakter olmalı"},
      {"pw8", std::string(8, 'x'), ""},
      {"cccc", "çççç", ""},  // four letters, eight bytes
      {"pw72", std::string(72, 'x'), ""},
      {"pw73", std::string(73, 'x'), "parola en fazla 72 bayt olabilir"},
      {"pw100", std::string(100, 'x'), "parola en fazla 72 bayt olabilir"},
      {"pw129", std::string(129, 'x'), "parola en fazla 128 karakter olabilir"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto u = f.svc->Register(f.ctx, tc.name, tc.password, "");
    EXPECT_EQ(u ? "" : u.error().Message(), tc.err);
    // A refused password stores nothing.
    EXPECT_EQ(f.store->ByUsername(f.ctx, tc.name).has_value(), tc.err.empty());
  }
}

TEST(Passwords, NulByteIsRefusedWhereverAPasswordIsSetOrChecked) {
  using namespace std::string_literals;
  Fixture f;
  ASSERT_TRUE(f.svc->Register(f.ctx, "sahip", "parola12", ""));
  auto stored = f.store->ByUsername(f.ctx, "sahip");
  ASSERT_TRUE(stored);
  struct Case {
    std::string name, password;
  } cases[] = {
      {"tail", "parola12\0gizli-kisim"s},
      {"nuls", std::string(8, '\0')},
      {"lead", "\0parola12"s},
      {"last", "parola12\0"s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reg = f.svc->Register(f.ctx, tc.name, tc.password, "");
    ASSERT_FALSE(reg);
    EXPECT_TRUE(errors::Is(reg.error(), ErrPasswordNUL));
    EXPECT_EQ(reg.error().Message(), "parola NUL karakteri içeremez");
    EXPECT_FALSE(f.store->ByUsername(f.ctx, tc.name));

    // The part before the NUL never opens an account, known or not.
    for (const char* who : {"sahip", "kimse"}) {
      auto login = f.svc->Login(f.ctx, who, tc.password);
      ASSERT_FALSE(login);
      EXPECT_TRUE(errors::Is(login.error(), ErrPasswordNUL)) << who;
    }
    EXPECT_FALSE(CheckPassword(stored->PasswordHash, tc.password));

    auto boot = f.svc->EnsureBootstrap(f.ctx, "kurulum-" + tc.name, tc.password);
    ASSERT_FALSE(boot);
    EXPECT_TRUE(errors::Is(boot.error(), ErrPasswordNUL));
  }
  EXPECT_TRUE(f.svc->Login(f.ctx, "sahip", "parola12"));
}

TEST(Register, NormalisesAndLogsInAnyCase) {
  Fixture f;
  auto u = f.svc->Register(f.ctx, "  Test.User ", "parola123", "  Deneme Kişi ");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Username, "test.user");
  EXPECT_EQ(u->DisplayName, "Deneme Kişi");
  EXPECT_TRUE(u->ID.starts_with("usr_"));
  EXPECT_EQ(u->ID.size(), 28u);
  EXPECT_TRUE(f.svc->Login(f.ctx, "TEST.USER", "parola123"));
  auto again = f.svc->Register(f.ctx, "TEST.user", "parola123", "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrUsernameTaken));
}

TEST(Register, TakenNameIsAnsweredWithoutHashing) {
  using namespace std::string_literals;
  timefmt::FakeClock clock;
  int hashes = 0;
  auto svc = *NewService(NewMemoryStore(), 1h,
                         ServiceOptions{.BcryptCost = 4,
                                        .Clock = &clock,
                                        .PasswordHash = [&](auto password, int cost) {
                                          ++hashes;
                                          return HashPassword(password, cost);
                                        }});
  const Context ctx = Context::Background();
  ASSERT_TRUE(svc->Register(ctx, "sahip", "parola123", ""));
  ASSERT_EQ(hashes, 1);
  struct Case {
    std::string name, password, err;
  } cases[] = {
      {"sahip", "baska-parola", "kullanıcı adı zaten kullanılıyor"},
      {"  SAHIP ", "parola123", "kullanıcı adı zaten kullanılıyor"},
      // The password's own faults are answered first, as before.
      {"sahip", "kisa", "parola en az 8 karakter olmalı"},
      {"sahip", "parola12\0gizli"s, "parola NUL karakteri içeremez"},
      {"sahip", std::string(100, 'x'), "parola en fazla 72 bayt olabilir"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name + " " + std::to_string(tc.password.size()));
    auto u = svc->Register(ctx, tc.name, tc.password, "");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), tc.err);
  }
  EXPECT_TRUE(errors::Is(svc->Register(ctx, "sahip", "parola123", "").error(), ErrUsernameTaken));
  EXPECT_EQ(hashes, 1);
  EXPECT_TRUE(svc->Login(ctx, "sahip", "parola123"));  // the first password still holds
}

TEST(Register, DefaultCostHash) {
  Fixture f(10);
  auto u = f.svc->Register(f.ctx, "alice", "parola123", "");
  ASSERT_TRUE(u);
  auto stored = f.store->ByID(f.ctx, u->ID);
  EXPECT_TRUE(stored->PasswordHash.starts_with("$2b$10$"));
  EXPECT_EQ(stored->PasswordHash.size(), 60u);
  // The hash never reaches JSON.
  nlohmann::ordered_json j = *stored;
  EXPECT_EQ(json::Encode(j).find("passwordHash"), std::string::npos);
}

TEST(Register, FirstAccountIsAdminUnlessBootstrapExists) {
  Fixture f;
  EXPECT_EQ(f.svc->Register(f.ctx, "first", "parola123", "")->Role, "admin");
  EXPECT_EQ(f.svc->Register(f.ctx, "second", "parola123", "")->Role, "user");

  Fixture g;
  ASSERT_TRUE(g.svc->EnsureBootstrap(g.ctx, "admin", "kurulum-parola"));
  EXPECT_EQ(g.svc->Register(g.ctx, "first", "parola123", "")->Role, "user");
}

// Whether a registration is the first cannot be guessed while the store cannot say: the
// registration fails and nothing is stored, rather than making the first account a plain user
// and leaving the server without an administrator. Once the store was seen holding an account
// it cannot be empty (accounts are never removed), and a listing that fails decides nothing.
TEST(Register, AStoreThatCannotListFailsTheRegistration) {
  auto store = std::make_shared<FailingStore>();
  Fixture f(store);
  store->down = FailingStore::Down::kList;
  auto u = f.svc->Register(f.ctx, "ilk", "parola123", "");
  ASSERT_FALSE(u);
  EXPECT_TRUE(errors::Is(u.error(), kStoreDown));
  store->down = FailingStore::Down::kNone;
  EXPECT_FALSE(store->ByUsername(f.ctx, "ilk"));
  EXPECT_EQ(f.svc->Register(f.ctx, "ilk", "parola123", "")->Role, "admin");

  store->down = FailingStore::Down::kList;
  EXPECT_EQ(f.svc->Register(f.ctx, "ikinci", "parola123", "")->Role, "user");
}

// The first account's insert answered unknown may still land as the administrator: until that
// is settled nobody else is made one. The next registration that finds the store empty stores
// that account first (the same record, kept once) and is a plain user; while it cannot, it
// fails as the database not answering, never as unknown, since its own account was not sent.
TEST(Register, WhileTheFirstAccountIsUnknownNoOtherIsMadeAdmin) {
  for (bool landed : {false, true}) {
    SCOPED_TRACE(landed ? "the first landed" : "the first has not landed");
    auto store = std::make_shared<FailingStore>();
    Fixture f(store);
    store->unknown_inserts = true;
    store->lands = landed;
    auto first = f.svc->Register(f.ctx, "ilk", "parola123", "");
    ASSERT_FALSE(first);
    EXPECT_TRUE(errors::Is(first.error(), storage::ErrOutcomeUnknown));
    if (!landed) {
      auto refused = f.svc->Register(f.ctx, "ikinci", "parola123", "");
      ASSERT_FALSE(refused);
      EXPECT_TRUE(errors::Is(refused.error(), storage::ErrUnavailable));
      EXPECT_FALSE(errors::Is(refused.error(), storage::ErrOutcomeUnknown));
      EXPECT_FALSE(store->ByUsername(f.ctx, "ikinci"));
    }
    store->unknown_inserts = false;
    auto second = f.svc->Register(f.ctx, "ikinci", "parola123", "");
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->Role, "user");
    auto kept = store->List(f.ctx, 0);
    ASSERT_TRUE(kept);
    std::vector<std::string> admins;
    for (const User& u : *kept) {
      if (u.Role == kRoleAdmin) admins.push_back(u.Username);
    }
    EXPECT_EQ(admins, std::vector<std::string>{"ilk"});
    EXPECT_EQ(kept->size(), 2u);
    EXPECT_TRUE(f.svc->Login(f.ctx, "ilk", "parola123"));
  }
}

TEST(Register, ConcurrentRegistrationsOnEmptyStoreMakeOneAdmin) {
  Fixture f;
  constexpr int kN = 20;
  std::atomic<int> admins{0}, ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      auto u = f.svc->Register(f.ctx, "user" + std::to_string(i), "parola123", "");
      if (!u) return;
      ++ok;
      if (u->Role == "admin") ++admins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kN);
  EXPECT_EQ(admins.load(), 1);
}

TEST(Login, DisabledAccountChecksPasswordFirst) {
  Fixture f;
  auto u = f.svc->Register(f.ctx, "kapali", "parola123", "");
  ASSERT_TRUE(u);
  // No operation disables an account; only the stored record can.
  auto rec = f.store->ByID(f.ctx, u->ID);
  auto other = std::make_shared<MemoryStore>();
  rec->Disabled = true;
  ASSERT_FALSE(other->Create(f.ctx, *rec));
  auto svc = *NewService(other, 1h, ServiceOptions{.BcryptCost = 4, .Clock = &f.clock});
  auto right = svc->Login(f.ctx, "kapali", "parola123");
  ASSERT_FALSE(right);
  EXPECT_EQ(right.error().Message(), "hesap devre dışı");
  auto wrong = svc->Login(f.ctx, "kapali", "yanlis-parola");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "kullanıcı adı veya parola hatalı");
  auto unknown = svc->Login(f.ctx, "yok", "parola123");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrInvalidCredentials));
}

TEST(Login, LastLoginShowsThePreviousOne) {
  Fixture f;
  ASSERT_TRUE(f.svc->Register(f.ctx, "zaman", "parola123", ""));
  f.clock.Set(timefmt::Time(std::chrono::seconds(1700000000)) + 250ms);
  auto first = f.svc->Login(f.ctx, "zaman", "parola123");
  ASSERT_TRUE(first);
  EXPECT_TRUE(timefmt::IsZero(first->Account.LastLoginAt));
  nlohmann::ordered_json j = View(first->Account);
  EXPECT_EQ(j["lastLoginAt"], "0001-01-01T00:00:00Z");
  f.clock.Advance(1h);
  auto second = f.svc->Login(f.ctx, "zaman", "parola123");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Account.LastLoginAt, timefmt::Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(second->Token.size(), 43u);
  EXPECT_EQ(second->Token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(second->ExpiresAt, f.clock.Now() + 1h);
}

TEST(Sessions, ValidateLogoutAndExpiry) {
  Fixture f;
  ASSERT_TRUE(f.svc->Register(f.ctx, "oturum", "parola123", ""));
  auto a = f.svc->Login(f.ctx, "oturum", "parola123");
  auto b = f.svc->Login(f.ctx, "oturum", "parola123");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Token, b->Token);
  EXPECT_TRUE(f.svc->Validate(f.ctx, "  " + a->Token + "\n"));
  EXPECT_FALSE(f.svc->Validate(f.ctx, ""));
  f.svc->Logout(a->Token);
  EXPECT_FALSE(f.svc->Validate(f.ctx, a->Token));
  EXPECT_TRUE(f.svc->Validate(f.ctx, b->Token));

  // Valid up to and including the expiry instant; refused and removed after it.
  f.clock.Advance(1h);
  EXPECT_TRUE(f.svc->Validate(f.ctx, b->Token));
  f.clock.Advance(1ns);
  for (int i = 0; i < 2; ++i) {
    auto r = f.svc->Validate(f.ctx, b->Token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidCredentials));
  }
  EXPECT_EQ(f.svc->SessionCount(), 0u);
}

// A store that cannot be read is its own failure, never wrong credentials: only an unknown
// name, a wrong password or a session whose account is gone is refused. The session stays, and
// holds once the store answers again.
TEST(Sessions, AStoreThatCannotBeReadIsNeverWrongCredentials) {
  auto store = std::make_shared<FailingStore>();
  Fixture f(store);
  ASSERT_TRUE(f.svc->Register(f.ctx, "deneme", "parola123", ""));
  auto login = f.svc->Login(f.ctx, "deneme", "parola123");
  ASSERT_TRUE(login);

  store->down = FailingStore::Down::kReads;
  auto checked = f.svc->Validate(f.ctx, login->Token);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(errors::Is(checked.error(), kStoreDown));
  EXPECT_TRUE(f.svc->SessionLeft(login->Token));
  auto again = f.svc->Login(f.ctx, "deneme", "parola123");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), kStoreDown));

  store->down = FailingStore::Down::kNone;
  EXPECT_TRUE(f.svc->Validate(f.ctx, login->Token));
  EXPECT_TRUE(errors::Is(f.svc->Login(f.ctx, "kimse", "parola123").error(),
                         ErrInvalidCredentials));
}

// The session table's own answer, without the store: the time left counts down with the
// clock, and ends with a logout or at the moment Validate starts refusing the token.
TEST(Sessions, SessionLeftFollowsLogoutAndExpiry) {
  Fixture f;
  ASSERT_TRUE(f.svc->Register(f.ctx, "kalan", "parola123", ""));
  auto a = f.svc->Login(f.ctx, "kalan", "parola123");
  auto b = f.svc->Login(f.ctx, "kalan", "parola123");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.svc->SessionLeft(" " + a->Token + "\n"), std::chrono::nanoseconds(1h));
  EXPECT_EQ(f.svc->SessionLeft("kimsenin"), std::nullopt);
  f.svc->Logout(a->Token);
  EXPECT_EQ(f.svc->SessionLeft(a->Token), std::nullopt);

  f.clock.Advance(59min);
  EXPECT_EQ(f.svc->SessionLeft(b->Token), std::chrono::nanoseconds(1min));
  f.clock.Advance(1min);
  EXPECT_EQ(f.svc->SessionLeft(b->Token), std::chrono::nanoseconds(0));
  EXPECT_TRUE(f.svc->Validate(f.ctx, b->Token));
  f.clock.Advance(1ns);
  EXPECT_EQ(f.svc->SessionLeft(b->Token), std::nullopt);
  EXPECT_FALSE(f.svc->Validate(f.ctx, b->Token));
}

// The owner of a session, from the session table alone: as long as Validate accepts the token,
// and never once it refuses it.
TEST(Sessions, SessionOwnerFollowsLogoutAndExpiry) {
  Fixture f;
  auto u = f.svc->Register(f.ctx, "sahip", "parola123", "");
  ASSERT_TRUE(u);
  auto a = f.svc->Login(f.ctx, "sahip", "parola123");
  auto b = f.svc->Login(f.ctx, "sahip", "parola123");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.svc->SessionOwner(" " + a->Token + "\n"), u->ID);
  EXPECT_EQ(f.svc->SessionOwner("kimsenin"), std::nullopt);
  f.svc->Logout(a->Token);
  EXPECT_EQ(f.svc->SessionOwner(a->Token), std::nullopt);
  f.clock.Advance(1h);
  EXPECT_EQ(f.svc->SessionOwner(b->Token), u->ID);
  f.clock.Advance(1ns);
  EXPECT_EQ(f.svc->SessionOwner(b->Token), std::nullopt);
  EXPECT_FALSE(f.svc->Validate(f.ctx, b->Token));
}

TEST(Sessions, ExpiredSessionsNeverPresentedAgainAreSwept) {
  Fixture f;
  ASSERT_TRUE(f.svc->Register(f.ctx, "supurge", "parola123", ""));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.svc->Login(f.ctx, "supurge", "parola123"));
  EXPECT_EQ(f.svc->SessionCount(), 5u);
  f.clock.Advance(2h);
  auto fresh = f.svc->Login(f.ctx, "supurge", "parola123");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(f.svc->SessionCount(), 1u);
  EXPECT_TRUE(f.svc->Validate(f.ctx, fresh->Token));
}

TEST(Sessions, OneAccountKeepsAtMostTheLimit) {
  Fixture f;
  auto svc = *NewService(
      f.store, 1h, ServiceOptions{.BcryptCost = 4, .Clock = &f.clock, .MaxSessionsPerUser = 3});
  ASSERT_TRUE(svc->Register(f.ctx, "cok", "parola123", ""));
  ASSERT_TRUE(svc->Register(f.ctx, "baska", "parola123", ""));
  auto other = svc->Login(f.ctx, "baska", "parola123");
  ASSERT_TRUE(other);
  std::vector<std::string> tokens;
  for (int i = 0; i < 3; ++i) {
    auto l = svc->Login(f.ctx, "cok", "parola123");
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->Ended.empty()) << i;
    tokens.push_back(l->Token);
  }
  // Each login beyond the limit ends the account's oldest session, and says which.
  for (int i = 0; i < 2; ++i) {
    auto l = svc->Login(f.ctx, "cok", "parola123");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Ended, std::vector<std::string>{hashToken(tokens[i])}) << i;
    EXPECT_FALSE(svc->Validate(f.ctx, tokens[i]));
    EXPECT_EQ(svc->SessionLeft(tokens[i]), std::nullopt);
    tokens.push_back(l->Token);
  }
  for (std::size_t i = 2; i < tokens.size(); ++i) EXPECT_TRUE(svc->Validate(f.ctx, tokens[i]));
  // Another account's sessions are its own.
  EXPECT_TRUE(svc->Validate(f.ctx, other->Token));
  EXPECT_EQ(svc->SessionCount(), 3u + 1u);

  // A logout, and a session that expired unseen, make room without ending another.
  svc->Logout(tokens[2]);
  auto after_logout = svc->Login(f.ctx, "cok", "parola123");
  ASSERT_TRUE(after_logout);
  EXPECT_TRUE(after_logout->Ended.empty());
  f.clock.Advance(30min);
  auto late = svc->Login(f.ctx, "cok", "parola123");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Ended, std::vector<std::string>{hashToken(tokens[3])});
  f.clock.Advance(29min + 30s);
  auto before_expiry = svc->Login(f.ctx, "cok", "parola123");
  ASSERT_TRUE(before_expiry);
  EXPECT_EQ(before_expiry->Ended, std::vector<std::string>{hashToken(tokens[4])});
  // after_logout has expired, unseen and not yet swept: it makes room and ends nothing.
  f.clock.Advance(31s);
  auto fresh = svc->Login(f.ctx, "cok", "parola123");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->Ended.empty());
  for (const auto* l : {&*late, &*before_expiry, &*fresh}) {
    EXPECT_TRUE(svc->Validate(f.ctx, l->Token));
  }
}

TEST(Sessions, AtTheTotalTheAccountHoldingTheMostGivesWay) {
  Fixture f;
  auto svc = *NewService(f.store, 1h,
                         ServiceOptions{.BcryptCost = 4,
                                        .Clock = &f.clock,
                                        .MaxSessionsPerUser = 3,
                                        .MaxSessions = 4});
  for (const char* name : {"kalabalik", "tek", "yeni"}) {
    ASSERT_TRUE(svc->Register(f.ctx, name, "parola123", ""));
  }
  std::vector<std::string> many;
  for (int i = 0; i < 3; ++i) {
    auto l = svc->Login(f.ctx, "kalabalik", "parola123");
    ASSERT_TRUE(l);
    many.push_back(l->Token);
  }
  auto single = svc->Login(f.ctx, "tek", "parola123");
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->Ended.empty());
  EXPECT_EQ(svc->SessionCount(), 4u);

  // The table is full: a newcomer's login ends the oldest session of the account holding the
  // most, never the one of the account holding a single session.
  for (int i = 0; i < 2; ++i) {
    auto l = svc->Login(f.ctx, "yeni", "parola123");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Ended, std::vector<std::string>{hashToken(many[i])}) << i;
    EXPECT_FALSE(svc->Validate(f.ctx, many[i]));
    EXPECT_TRUE(svc->Validate(f.ctx, l->Token));
  }
  EXPECT_EQ(svc->SessionCount(), 4u);
  EXPECT_TRUE(svc->Validate(f.ctx, single->Token));
  EXPECT_TRUE(svc->Validate(f.ctx, many[2]));
}

TEST(Register, GateIsAskedOnlyForARegistrationThatHashes) {
  Fixture f;
  int hashed = 0;
  auto svc = *NewService(f.store, 1h,
                         ServiceOptions{.BcryptCost = 4,
                                        .PasswordHash = [&](std::string_view pw, int cost) {
                                          ++hashed;
                                          return HashPassword(pw, cost);
                                        }});
  ASSERT_TRUE(svc->Register(f.ctx, "sahip", "parola123", ""));
  const Error refused = errors::New("yeter");
  struct Case {
    std::string name, password;
    bool asked;
    Error gate;
    std::string err;  // "" = registered
  } cases[] = {
      {"ab", "parola123", false, {}, "kullanıcı adı en az 3 karakter olmalı"},
      {"kisa", "1234567", false, {}, "parola en az 8 karakter olmalı"},
      {"uzun", std::string(100, 'x'), false, {}, "parola en fazla 72 bayt olabilir"},
      {"nul", std::string("parola12\0x", 10), false, {}, "parola NUL karakteri içeremez"},
      {"SAHIP", "parola123", false, {}, "kullanıcı adı zaten kullanılıyor"},
      {"durdur", "parola123", true, refused, "yeter"},
      {"gecer", "parola123", true, {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bool asked = false;
    const int before = hashed;
    auto u = svc->Register(f.ctx, tc.name, tc.password, "", [&] {
      asked = true;
      return tc.gate;
    });
    EXPECT_EQ(asked, tc.asked);
    EXPECT_EQ(u ? "" : u.error().Message(), tc.err);
    // Only a registration the gate let through is hashed, and only one that is stored.
    EXPECT_EQ(hashed - before, tc.err.empty() ? 1 : 0);
    EXPECT_EQ(f.store->ByUsername(f.ctx, tc.name).has_value(),
              tc.err.empty() || tc.name == "SAHIP");
  }
}

TEST(Bootstrap, Table) {
  Fixture f;
  auto blank = f.svc->EnsureBootstrap(f.ctx, "admin", "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "ilk kurulum parolası verilmedi");

  auto admin = f.svc->EnsureBootstrap(f.ctx, "Admin", "kurulum-parola");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Role, "admin");
  EXPECT_EQ(admin->Username, "admin");
  EXPECT_TRUE(f.svc->Login(f.ctx, "admin", "kurulum-parola"));
  // A second call leaves the account and its password alone.
  auto again = f.svc->EnsureBootstrap(f.ctx, "admin", "baska-parola");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, admin->ID);
  EXPECT_TRUE(f.svc->Login(f.ctx, "admin", "kurulum-parola"));

  // A name that belongs to a plain user is returned unchanged.
  ASSERT_TRUE(f.svc->Register(f.ctx, "duz", "parola123", ""));
  auto plain = f.svc->EnsureBootstrap(f.ctx, "duz", "kurulum-parola");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Role, "user");
}

TEST(MemoryStore, ListOrderLimitAndCopies) {
  Fixture f;
  for (const char* n : {"mehmet", "Ayse", "zeynep", "burak"}) {
    ASSERT_TRUE(f.svc->Register(f.ctx, n, "parola123", ""));
  }
  auto all = f.store->List(f.ctx, 0);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& u : *all) names.push_back(u.Username);
  EXPECT_EQ(names, (std::vector<std::string>{"ayse", "burak", "mehmet", "zeynep"}));
  EXPECT_EQ(f.store->List(f.ctx, 2)->size(), 2u);
  EXPECT_TRUE(errors::Is(f.store->ByID(f.ctx, "usr_yok").error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(f.store->UpdateLastLogin(f.ctx, "usr_yok", 5), ErrNotFound));
}

// An administrator's listing copies only the accounts it answers, however many there are.
TEST(MemoryStore, AListingCopiesOnlyItsPage) {
  if (!kuvo::testing::HeapMeter::Available()) GTEST_SKIP() << "needs the sanitizer build";
  auto store = NewMemoryStore();
  const Context ctx = Context::Background();
  for (int i = 0; i < 300; ++i) {
    User u;
    u.ID = "usr_" + std::to_string(i);
    u.Username = "Kullanici" + std::to_string(1000 + i);
    u.DisplayName = std::string(2000, 'd');
    ASSERT_FALSE(store->Create(ctx, u));
  }
  std::int64_t peak = 0;
  {
    kuvo::testing::HeapMeter meter;
    auto page = store->List(ctx, 2);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].Username, "kullanici1000");
    EXPECT_EQ((*page)[1].Username, "kullanici1001");
    peak = meter.Peak();
  }
  // Two accounts of about 2 KB each, and a little more; every account would be 600 KB.
  EXPECT_LT(peak, 16 * 1024);
}

TEST(NewService, NeedsAStoreAndDefaultsTheLifetime) {
  auto none = NewService(nullptr, 1h);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "depo zorunludur");
  auto svc = NewService(NewMemoryStore(), -5s);
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)->SessionTTL(), std::chrono::hours(720));
}

TEST(HashToken, Sha256Hex) {
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kuvo::user
