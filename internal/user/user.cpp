#include "internal/user/user.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "internal/storage/readback.hpp"
#include "pkg/base64/base64.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/id/id.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::user {
namespace {

// How often creating a session also clears the expired ones that were never presented again.
constexpr std::chrono::minutes kSweepEvery{1};

// A valid bcrypt hash (cost 10) of an unrelated password: checking an unknown username against
// it costs the same as a wrong password, so timing does not tell which names exist.
constexpr const char* kDummyHash =
    "$2b$10$OcjDI/yVM2Vk.bK2XpKph./sMNlA.P6NV0rE6PVtizkNJA15nW7cy";

std::string newSessionID() {
  std::array<unsigned char, 9> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return "";
  return "ses_" + digest::Hex(b.data(), b.size());
}


}  // namespace

// ---- records ----

UserView View(const User& u) {
  return UserView{u.ID, u.Username, u.Role, u.Disabled, u.DisplayName, u.CreatedAt, u.LastLoginAt};
}

void to_json(nlohmann::ordered_json& j, const UserView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["username"] = v.Username;
  j["role"] = v.Role;
  j["disabled"] = v.Disabled;
  if (!v.DisplayName.empty()) j["displayName"] = v.DisplayName;
  j["createdAt"] = timefmt::FormatRFC3339Nano(v.CreatedAt);
  j["lastLoginAt"] = timefmt::FormatRFC3339Nano(v.LastLoginAt);
}

void to_json(nlohmann::ordered_json& j, const User& u) { to_json(j, View(u)); }

std::string NormalizeUsername(std::string_view name) {
  return unicode::ToLower(unicode::TrimSpace(name));
}

Error ValidUsername(std::string_view name) {
  const std::string n = NormalizeUsername(name);
  if (n.size() < 3) return errors::New("kullanıcı adı en az 3 karakter olmalı");
  if (unicode::RuneCount(n) > 32) return errors::New("kullanıcı adı en fazla 32 karakter olabilir");
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                    c == '-';
    if (!ok) return errors::New("kullanıcı adı yalnızca harf, rakam, _ . - içerebilir");
  }
  return {};
}

Result<User> New(std::string_view username, std::string_view display_name, std::string_view role,
                 const timefmt::Clock& clock) {
  if (Error err = ValidUsername(username)) return Fail(err);
  User u;
  u.ID = id::New("usr");
  u.Username = NormalizeUsername(username);
  u.Role = role == kRoleAdmin ? std::string(kRoleAdmin) : std::string(kRoleUser);
  u.DisplayName = unicode::TrimSpace(display_name);
  u.CreatedAt = clock.Now();
  return u;
}

timefmt::Time unixTime(std::int64_t seconds) {
  if (seconds == 0) return timefmt::kZeroTime;
  return timefmt::Time(std::chrono::seconds(seconds));
}

std::string hashToken(std::string_view token) {
  digest::SHA256Sum sum = digest::SHA256(token);
  return digest::Hex(sum.data(), sum.size());
}

Error ReadablePassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return ErrPasswordNUL;
  return {};
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.size() < 7 || hash[0] != '$' || ReadablePassword(password)) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const std::string setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  const std::string_view got(out);
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

// ---- in-memory store ----

Result<User> MemoryStore::ByID(const Context&, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return Fail(ErrNotFound);
  return *it->second;
}

Result<User> MemoryStore::ByUsername(const Context&, const std::string& name) {
  const std::string key = NormalizeUsername(name);
  std::shared_lock lock(mu_);
  auto it = users_.find(key);
  if (it == users_.end()) return Fail(ErrNotFound);
  return *it->second;
}

Error MemoryStore::Create(const Context&, const User& u) {
  const std::string key = NormalizeUsername(u.Username);
  std::unique_lock lock(mu_);
  if (users_.contains(key)) return ErrUsernameTaken;
  auto rec = std::make_shared<User>(u);
  rec->Username = key;
  users_[key] = rec;
  by_id_[rec->ID] = rec;
  return {};
}

Result<std::vector<User>> MemoryStore::List(const Context&, int limit) {
  std::vector<User> out;
  std::shared_lock lock(mu_);
  // Keys are normalised already, so their byte order is the order of lower-cased names: the
  // page is the first of them, and only it is copied, however many accounts there are.
  const std::size_t n = limit > 0 ? std::min(static_cast<std::size_t>(limit), users_.size())
                                  : users_.size();
  out.reserve(n);
  for (auto it = users_.begin(); out.size() < n; ++it) out.push_back(*it->second);
  return out;
}

Error MemoryStore::UpdateLastLogin(const Context&, const std::string& id,
                                   std::int64_t unix_seconds) {
  std::unique_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return ErrNotFound;
  it->second->LastLoginAt = unixTime(unix_seconds);
  return {};
}

std::shared_ptr<Store> NewMemoryStore() { return std::make_shared<MemoryStore>(); }

// ---- service ----

Service::Service(std::shared_ptr<Store> store, ServiceOptions opts)
    : store_(std::move(store)),
      ttl_(opts.SessionTTL > std::chrono::nanoseconds::zero() ? opts.SessionTTL
                                                               : kDefaultSessionTTL),
      bcrypt_cost_(opts.BcryptCost > 0 ? opts.BcryptCost : 10),
      clock_(opts.Clock ? opts.Clock : &timefmt::System()),
      check_password_(opts.PasswordCheck ? std::move(opts.PasswordCheck) : CheckPassword),
      hash_password_(opts.PasswordHash ? std::move(opts.PasswordHash) : HashPassword),
      max_sessions_(opts.MaxSessionsPerUser > 0 ? opts.MaxSessionsPerUser : kMaxSessionsPerUser),
      max_total_sessions_(opts.MaxSessions > 0 ? opts.MaxSessions : limits::kSessionsTotal) {}

Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Store> store,
                                            std::chrono::nanoseconds ttl, ServiceOptions opts) {
  if (!store) return Fail(errors::New("depo zorunludur"));
  opts.SessionTTL = ttl;
  return std::make_shared<Service>(std::move(store), opts);
}

Result<std::string> HashPassword(std::string_view password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt,
                       sizeof salt) == nullptr) {
    return Fail(errors::New("bcrypt: tuz üretilemedi"));
  }
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return Fail(errors::New("bcrypt: parola özetlenemedi"));
  return std::string(out);
}

Error Service::hashable(std::string_view password) const {
  if (Error err = ReadablePassword(password)) return err;
  if (password.size() > kMaxBcryptPassword) return errors::New("parola en fazla 72 bayt olabilir");
  return {};
}

Result<std::string> Service::hashPassword(std::string_view password) const {
  if (Error err = hashable(password)) return Fail(err);
  return hash_password_(password, bcrypt_cost_);
}

Result<User> Service::Authenticate(const Context& ctx, std::string_view username,
                                   std::string_view password) {
  // Refused for every name alike, before anything about the name is looked up.
  if (Error err = ReadablePassword(password)) return Fail(err);
  auto u = store_->ByUsername(ctx, std::string(username));
  if (!u) {
    // A store that could not answer says nothing of the name or the password: told as what
    // it is, it costs no comparison and no failed attempt.
    if (!errors::Is(u.error(), ErrNotFound)) return Fail(u.error());
    (void)check_password_(kDummyHash, password);
    return Fail(ErrInvalidCredentials);
  }
  if (!check_password_(u->PasswordHash, password)) return Fail(ErrInvalidCredentials);
  if (u->Disabled) return Fail(ErrAccountDisabled);
  return u;
}

Result<User> Service::Register(const Context& ctx, std::string_view username,
                               std::string_view password, std::string_view display_name,
                               const HashGate& admit) {
  if (Error err = ValidUsername(username)) return Fail(err);
  if (password.size() < kMinPassword) return Fail(errors::New("parola en az 8 karakter olmalı"));
  if (password.size() > kMaxPassword) {
    return Fail(errors::New("parola en fazla 128 karakter olabilir"));
  }
  if (Error err = hashable(password)) return Fail(err);
  // A taken name is answered without the costly hash; the insert below still decides when
  // two registrations race for the same name.
  if (store_->ByUsername(ctx, std::string(username))) return Fail(ErrUsernameTaken);
  if (admit) {
    if (Error err = admit()) return Fail(err);
  }
  // The costly hash comes first, so registrations that find the store empty only queue for
  // the decide-and-insert step.
  auto hash = hashPassword(password);
  if (!hash) return Fail(hash.error());

  auto empty = storeEmpty(ctx);
  if (!empty) return Fail(empty.error());
  // Once the store holds an account no registration can be the first, so they go on side by
  // side: one whose insert the database holds, and reads back, keeps no other waiting.
  std::unique_lock<std::mutex> first;
  if (*empty) {
    first = std::unique_lock(register_mu_);
    if (Error err = settleFirstLocked(ctx)) return Fail(err);
    empty = storeEmpty(ctx);
    if (!empty) return Fail(empty.error());
  }
  auto u = New(username, display_name, *empty ? kRoleAdmin : kRoleUser, *clock_);
  if (!u) return Fail(u.error());
  u->PasswordHash = std::move(*hash);
  if (Error err = store_->Create(ctx, *u)) {
    // The administrator may still land: nobody else is first until that is settled.
    if (*empty && errors::Is(err, storage::ErrOutcomeUnknown)) unsettled_first_ = *u;
    return Fail(err);
  }
  seen_account_.store(true, std::memory_order_relaxed);
  return u;
}

Error Service::settleFirstLocked(const Context& ctx) {
  if (!unsettled_first_) return {};
  // Sent again as the same record, whose id and name keep it once: taken, the first send has
  // landed; stored, the first send, should it still arrive, is refused. Either way the first
  // account is the administrator, and it can no longer land beside another one.
  Error err = store_->Create(ctx, *unsettled_first_);
  if (err && !errors::Is(err, ErrUsernameTaken)) {
    // This registration's own account was never sent: it failed, whatever became of the first.
    if (errors::Is(err, storage::ErrUnavailable)) {
      return errors::WithCause("ilk hesabın kaydı henüz belli değil: " + err.Message(),
                               storage::ErrUnavailable);
    }
    return err;
  }
  unsettled_first_.reset();
  seen_account_.store(true, std::memory_order_relaxed);
  return {};
}

Result<bool> Service::storeEmpty(const Context& ctx) {
  auto existing = store_->List(ctx, 1);
  if (!existing) {
    // Accounts are never removed, so a store that held one cannot be empty. Otherwise the
    // answer cannot be guessed: an account made a plain user because the store did not answer
    // would leave the server without an administrator.
    if (seen_account_.load(std::memory_order_relaxed)) return false;
    return Fail(existing.error());
  }
  if (!existing->empty()) seen_account_.store(true, std::memory_order_relaxed);
  return existing->empty();
}

Result<LoginResult> Service::StartSession(const Context& ctx, const User& account) {
  auto session = newSession(account.ID);
  if (!session) return Fail(session.error());
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  (void)store_->UpdateLastLogin(ctx, account.ID, secs);
  return LoginResult{account, std::move(session->Token), session->ExpiresAt,
                     std::move(session->Ended)};
}

Result<Service::Issued> Service::newSession(const std::string& user_id) {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Fail(errors::New("oturum: güvenli rastgele kaynak okunamadı"));
  }
  Issued out;
  out.Token =
      base64::EncodeURL(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const timefmt::Time now = clock_->Now();
  Session s{newSessionID(), user_id, hashToken(out.Token), now,
            now + std::chrono::duration_cast<timefmt::Time::duration>(ttl_)};
  out.ExpiresAt = s.ExpiresAt;
  std::unique_lock lock(mu_);
  sweepLocked(now);
  // At the total the account holding the most gives up its oldest, so that accounts made in
  // numbers cannot fill the table for everyone else.
  while (sessions_.size() >= max_total_sessions_ && !by_user_.empty()) {
    auto most = std::max_element(by_user_.begin(), by_user_.end(), [](const auto& a, const auto& b) {
      return a.second.size() < b.second.size();
    });
    const std::string key = most->second.front();
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      if (now <= it->second.ExpiresAt) out.Ended.push_back(key);
      endLocked(key);
    } else {
      most->second.pop_front();
      if (most->second.empty()) by_user_.erase(most);
    }
  }
  std::deque<std::string>& mine = by_user_[user_id];
  // The oldest give way. Every session lives as long, so those that expired unseen are the
  // oldest: they make room without ending anything.
  while (mine.size() >= max_sessions_) {
    if (auto it = sessions_.find(mine.front()); it != sessions_.end()) {
      if (now <= it->second.ExpiresAt) out.Ended.push_back(mine.front());
      sessions_.erase(it);
    }
    mine.pop_front();
  }
  mine.push_back(s.TokenHash);
  sessions_[s.TokenHash] = std::move(s);
  return out;
}

void Service::endLocked(const std::string& key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  if (auto u = by_user_.find(it->second.UserID); u != by_user_.end()) {
    std::erase(u->second, key);
    if (u->second.empty()) by_user_.erase(u);
  }
  sessions_.erase(it);
}

void Service::sweepLocked(timefmt::Time now) {
  if (now - last_sweep_ < kSweepEvery) return;
  last_sweep_ = now;
  if (std::erase_if(sessions_, [now](const auto& kv) { return now > kv.second.ExpiresAt; }) == 0) {
    return;
  }
  for (auto it = by_user_.begin(); it != by_user_.end();) {
    std::erase_if(it->second, [this](const std::string& key) { return !sessions_.contains(key); });
    it = it->second.empty() ? by_user_.erase(it) : std::next(it);
  }
}

Result<LoginResult> Service::Login(const Context& ctx, std::string_view username,
                                   std::string_view password) {
  auto u = Authenticate(ctx, username, password);
  if (!u) return Fail(u.error());
  return StartSession(ctx, *u);
}

Result<User> Service::Validate(const Context& ctx, std::string_view token) {
  const std::string trimmed = unicode::TrimSpace(token);
  if (trimmed.empty()) return Fail(ErrInvalidCredentials);
  Session s;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(hashToken(trimmed));
    if (it == sessions_.end()) return Fail(ErrInvalidCredentials);
    s = it->second;
  }
  if (clock_->Now() > s.ExpiresAt) {
    Logout(trimmed);
    return Fail(ErrInvalidCredentials);
  }
  auto u = store_->ByID(ctx, s.UserID);
  if (!u) {
    // Only an account that is gone refuses the session; a store that did not answer says
    // nothing of it, and the caller is told that instead.
    if (!errors::Is(u.error(), ErrNotFound)) return Fail(u.error());
    return Fail(ErrInvalidCredentials);
  }
  if (u->Disabled) return Fail(ErrAccountDisabled);
  return u;
}

std::optional<std::chrono::nanoseconds> Service::SessionLeft(std::string_view token) {
  const std::string key = hashToken(unicode::TrimSpace(token));
  timefmt::Time expires;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    expires = it->second.ExpiresAt;
  }
  const timefmt::Time now = clock_->Now();
  // As Validate counts it: live up to and including the expiry instant.
  if (now > expires) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(expires - now);
}

std::optional<std::string> Service::SessionOwner(std::string_view token) {
  const std::string key = hashToken(unicode::TrimSpace(token));
  Session s;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    s = it->second;
  }
  if (clock_->Now() > s.ExpiresAt) return std::nullopt;
  return std::move(s.UserID);
}

void Service::Logout(std::string_view token) {
  const std::string key = hashToken(unicode::TrimSpace(token));
  std::unique_lock lock(mu_);
  endLocked(key);
}

Result<User> Service::ByID(const Context& ctx, const std::string& id) {
  return store_->ByID(ctx, id);
}

Result<std::vector<User>> Service::List(const Context& ctx, int limit) {
  return store_->List(ctx, limit);
}

Result<User> Service::EnsureBootstrap(const Context& ctx, std::string_view username,
                                      std::string_view password) {
  if (unicode::TrimSpace(password).empty()) {
    return Fail(errors::New("ilk kurulum parolası verilmedi"));
  }
  if (auto existing = store_->ByUsername(ctx, std::string(username))) {
    seen_account_.store(true, std::memory_order_relaxed);
    return existing;
  }
  auto u = New(username, "", kRoleAdmin, *clock_);
  if (!u) return Fail(u.error());
  auto hash = hashPassword(password);
  if (!hash) return Fail(hash.error());
  u->PasswordHash = std::move(*hash);
  if (Error err = store_->Create(ctx, *u)) return Fail(err);
  seen_account_.store(true, std::memory_order_relaxed);
  return u;
}

std::size_t Service::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

}  // namespace kuvo::user
