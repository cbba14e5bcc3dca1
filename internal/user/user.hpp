#pragma once

// User accounts with bcrypt password hashes, and the sessions that live only in this process:
// a session token is handed out once and only its SHA-256 is kept.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/ctx/context.hpp"
#include "pkg/ctx/rwlock.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::user {

inline const Error ErrInvalidCredentials = errors::New("kullanıcı adı veya parola hatalı");
inline const Error ErrAccountDisabled = errors::New("hesap devre dışı");
inline const Error ErrUsernameTaken = errors::New("kullanıcı adı zaten kullanılıyor");
inline const Error ErrNotFound = errors::New("kullanıcı bulunamadı");
// bcrypt reads a password as a C string, so a NUL byte would end it early: "parola12", a NUL
// and anything at all would all open the account of "parola12". Such a password is refused
// wherever one is set or checked.
inline const Error ErrPasswordNUL = errors::New("parola NUL karakteri içeremez");

using Role = std::string;
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAdmin = "admin";

// Password length rules, in bytes. bcrypt reads at most 72 bytes, so a longer password would
// be cut silently (or refused by the library in English); it is refused by rule first.
inline constexpr std::size_t kMinPassword = 8;
inline constexpr std::size_t kMaxPassword = 128;
inline constexpr std::size_t kMaxBcryptPassword = 72;

// One account. PasswordHash is never written to JSON.
struct User {
  std::string ID{};
  std::string Username{};  // normalised
  std::string PasswordHash{};
  std::string Role{};  // "user" or "admin"
  bool Disabled = false;
  std::string DisplayName{};
  timefmt::Time CreatedAt{};
  timefmt::Time LastLoginAt{};  // zero until the first login; whole seconds
};

// The public form of an account.
struct UserView {
  std::string ID{};
  std::string Username{};
  std::string Role{};
  bool Disabled = false;
  std::string DisplayName{};
  timefmt::Time CreatedAt{};
  timefmt::Time LastLoginAt{};
};
UserView View(const User& u);
void to_json(nlohmann::ordered_json& j, const UserView& v);
void to_json(nlohmann::ordered_json& j, const User& u);

// A live session; the token itself is never kept.
struct Session {
  std::string ID{};
  std::string UserID{};
  std::string TokenHash{};
  timefmt::Time CreatedAt{};
  timefmt::Time ExpiresAt{};
};

// Where accounts are kept.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<User> ByID(const Context& ctx, const std::string& id) = 0;
  // By the normalised form of name.
  virtual Result<User> ByUsername(const Context& ctx, const std::string& name) = 0;
  // ErrUsernameTaken when the normalised username exists.
  virtual Error Create(const Context& ctx, const User& u) = 0;
  // Ordered by lower-cased username; at most limit when limit > 0.
  virtual Result<std::vector<User>> List(const Context& ctx, int limit) = 0;
  virtual Error UpdateLastLogin(const Context& ctx, const std::string& id,
                                std::int64_t unix_seconds) = 0;
};

// Accounts in this process's memory, handed out as copies.
class MemoryStore final : public Store {
 public:
  Result<User> ByID(const Context& ctx, const std::string& id) override;
  Result<User> ByUsername(const Context& ctx, const std::string& name) override;
  Error Create(const Context& ctx, const User& u) override;
  Result<std::vector<User>> List(const Context& ctx, int limit) override;
  Error UpdateLastLogin(const Context& ctx, const std::string& id,
                        std::int64_t unix_seconds) override;

 private:
  // Every request reads an account under it: a waiting writer (a login, a registration) goes
  // before the readers that come after it.
  mutable WriterFirstMutex mu_;
  std::map<std::string, std::shared_ptr<User>> users_;  // by normalised username
  std::unordered_map<std::string, std::shared_ptr<User>> by_id_;
};
std::shared_ptr<Store> NewMemoryStore();

// Surrounding white space removed, then lower-cased (full Unicode).
std::string NormalizeUsername(std::string_view name);
// Error() or one of the three username rule errors, checked on the normalised name.
Error ValidUsername(std::string_view name);
// A new, unsaved account without a password hash; a role other than "user" or "admin" is "user".
Result<User> New(std::string_view username, std::string_view display_name, std::string_view role,
                 const timefmt::Clock& clock = timefmt::System());
// The zero time for 0, else that second in UTC.
timefmt::Time unixTime(std::int64_t seconds);
// 64 lower-case hex digits of SHA-256 over the token's bytes.
std::string hashToken(std::string_view token);

struct LoginResult {
  User Account{};
  std::string Token{};
  timefmt::Time ExpiresAt{};
  // The token hashes of the account's oldest sessions that this login ended to keep within
  // the limit; whatever was opened with them should end as at logout.
  std::vector<std::string> Ended{};
};

// How long a session lasts when no positive lifetime is set.
inline constexpr std::chrono::hours kDefaultSessionTTL{720};
// Sessions one account keeps at most; a login beyond them ends the oldest.
inline constexpr std::size_t kMaxSessionsPerUser = limits::kSessionsPerAccount;

// Asked by Register once a registration is known to cost a bcrypt hash, right before it is
// made; an error stops the registration with that error, before anything is hashed or stored.
using HashGate = std::function<Error()>;

struct ServiceOptions {
  std::chrono::nanoseconds SessionTTL{};  // kDefaultSessionTTL when not positive
  int BcryptCost = 10;
  const timefmt::Clock* Clock = nullptr;  // the system clock when absent
  // The bcrypt comparison of a login (CheckPassword when absent); tests count its calls.
  std::function<bool(std::string_view hash, std::string_view password)> PasswordCheck{};
  // The bcrypt hash of a new password at the cost given (HashPassword when absent); tests
  // count its calls. It only ever sees a password that ReadablePassword and the 72-byte limit
  // let through.
  std::function<Result<std::string>(std::string_view password, int cost)> PasswordHash{};
  // Sessions one account keeps at most; kMaxSessionsPerUser when not positive.
  std::size_t MaxSessionsPerUser = 0;
  // Sessions of every account together; limits::kSessionsTotal when not positive.
  std::size_t MaxSessions = 0;
};

// What the HTTP layer uses of accounts and sessions; Service is the one implementation, and
// tests of that layer substitute fakes.
class Accounts {
 public:
  virtual ~Accounts() = default;
  // Creates and stores an account (not logged in). admit, when set, decides about a
  // registration that passed every check that costs nothing (see HashGate).
  virtual Result<User> Register(const Context& ctx, std::string_view username,
                                std::string_view password, std::string_view display_name,
                                const HashGate& admit = {}) = 0;
  virtual Result<LoginResult> Login(const Context& ctx, std::string_view username,
                                    std::string_view password) = 0;
  // Opens a session for an account the caller already holds (the one Register just made),
  // without reading it back from the store: a registration that was saved is answered with its
  // session, whatever the store does next.
  virtual Result<LoginResult> StartSession(const Context& ctx, const User& account) = 0;
  // The account of a live session token. A store that fails is its own error, never
  // ErrInvalidCredentials: only a session that ended, or whose account is gone, is refused.
  virtual Result<User> Validate(const Context& ctx, std::string_view token) = 0;
  // How long the session of token has left, from the session table alone: the account store is
  // not asked, so a disabled account does not show here. nullopt when the token names no live
  // session (unknown, logged out or expired).
  virtual std::optional<std::chrono::nanoseconds> SessionLeft(std::string_view token) = 0;
  // The ID of the account whose live session the token names, from the session table alone as
  // SessionLeft reads it: it never waits on the account store. nullopt when the token names no
  // live session.
  virtual std::optional<std::string> SessionOwner(std::string_view token) = 0;
  virtual void Logout(std::string_view token) = 0;
  virtual Result<User> ByID(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<User>> List(const Context& ctx, int limit) = 0;
};

// Accounts and sessions.
class Service final : public Accounts {
 public:
  Service(std::shared_ptr<Store> store, ServiceOptions opts);

  // ErrInvalidCredentials for an unknown name or a wrong password; a store that could not say
  // whether the name exists fails with its own error.
  Result<User> Authenticate(const Context& ctx, std::string_view username,
                            std::string_view password);
  // The first account ever registered on an empty store becomes the administrator;
  // concurrent registrations cannot both be first. A store that cannot tell whether it is
  // empty, and was never seen holding an account, fails the registration before anything is
  // stored. While the first account's insert is of unknown outcome the decision stays taken:
  // the next registration that finds the store empty stores that account first (the same
  // record, kept once), and fails with the store's failure while it cannot.
  Result<User> Register(const Context& ctx, std::string_view username, std::string_view password,
                        std::string_view display_name, const HashGate& admit = {}) override;
  Result<LoginResult> Login(const Context& ctx, std::string_view username,
                            std::string_view password) override;
  Result<LoginResult> StartSession(const Context& ctx, const User& account) override;
  Result<User> Validate(const Context& ctx, std::string_view token) override;
  std::optional<std::chrono::nanoseconds> SessionLeft(std::string_view token) override;
  std::optional<std::string> SessionOwner(std::string_view token) override;
  void Logout(std::string_view token) override;
  Result<User> ByID(const Context& ctx, const std::string& id) override;
  Result<std::vector<User>> List(const Context& ctx, int limit) override;
  // Makes sure an account of that name exists (the first administrator) and returns it.
  Result<User> EnsureBootstrap(const Context& ctx, std::string_view username,
                               std::string_view password);

  std::chrono::nanoseconds SessionTTL() const { return ttl_; }
  // Live entries of the session table, expired ones not yet swept included.
  std::size_t SessionCount() const;

 private:
  // ErrPasswordNUL or the 72-byte limit's error when the password cannot be hashed, else none.
  Error hashable(std::string_view password) const;
  Result<std::string> hashPassword(std::string_view password) const;
  struct Issued {
    std::string Token;
    timefmt::Time ExpiresAt;
    std::vector<std::string> Ended;  // token hashes of the sessions it ended
  };
  Result<Issued> newSession(const std::string& user_id);
  // Whether the store holds no account yet; a store that cannot answer fails it, unless an
  // account was seen in it before.
  Result<bool> storeEmpty(const Context& ctx);
  // Stores the first account whose insert was of unknown outcome, if there is one, so that it
  // is the administrator whatever became of that insert; with register_mu_ held.
  Error settleFirstLocked(const Context& ctx);
  void sweepLocked(timefmt::Time now);
  // Removes the session under the token hash from both indexes.
  void endLocked(const std::string& key);

  std::shared_ptr<Store> store_;
  std::chrono::nanoseconds ttl_;
  int bcrypt_cost_;
  const timefmt::Clock* clock_;
  std::function<bool(std::string_view, std::string_view)> check_password_;
  std::function<Result<std::string>(std::string_view, int)> hash_password_;
  // The first-account decision and its insert, as one step, for registrations that found the
  // store empty.
  std::mutex register_mu_;
  // The first account, made administrator, whose insert was of unknown outcome: it may still
  // land. Guarded by register_mu_. Kept in memory only: a restart forgets it.
  std::optional<User> unsettled_first_;
  std::atomic<bool> seen_account_{false};  // the store was seen holding an account
  std::size_t max_sessions_;
  std::size_t max_total_sessions_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Session> sessions_;  // by token hash
  // Each account's token hashes, oldest session first; no entry without a session.
  std::unordered_map<std::string, std::deque<std::string>> by_user_;
  timefmt::Time last_sweep_{};
};

// Fails with "depo zorunludur" without a store.
Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Store> store,
                                            std::chrono::nanoseconds ttl,
                                            ServiceOptions opts = {});

// Whether a bcrypt hash matches the password; false for an unreadable hash and for a password
// that holds a NUL byte.
bool CheckPassword(std::string_view hash, std::string_view password);
// A bcrypt hash of the password at the cost, with a new salt; for a password that
// ReadablePassword lets through, of at most 72 bytes.
Result<std::string> HashPassword(std::string_view password, int cost);
// ErrPasswordNUL when bcrypt could not read the whole password, else no error. It says nothing
// about any account, so it may be answered before anything else.
Error ReadablePassword(std::string_view password);

}  // namespace kuvo::user
