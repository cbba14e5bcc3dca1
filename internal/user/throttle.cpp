#include "internal/user/throttle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "internal/user/user.hpp"
#include "pkg/digest/digest.hpp"

namespace kuvo::user {
namespace {

// No account's name is longer (32 characters of a to z, digits, "_", "." and "-"), so a longer
// name is cut once normalised, as the store would look it up: it names no account either way,
// and the table stays small.
constexpr std::size_t kMaxNameKey = 64;

std::string nameKey(std::string_view username) {
  std::string key = NormalizeUsername(username);
  if (key.size() > kMaxNameKey) key.resize(kMaxNameKey);
  return key;
}

std::chrono::seconds wholeSeconds(timefmt::Duration w) {
  if (w <= timefmt::Duration::zero()) return std::chrono::seconds::zero();
  return std::max(std::chrono::ceil<std::chrono::seconds>(w), std::chrono::seconds(1));
}

}  // namespace

std::string AddressGroup(std::string_view address) {
  std::string host(address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : std::string(address);
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  if (!inet_ntop(AF_INET6, &v6, text, sizeof text)) return std::string(address);
  return std::string(text) + "/64";
}

// ---- attempt table ----

AttemptTable::AttemptTable(int limit, timefmt::Duration window, std::size_t max_keys,
                           std::size_t slots)
    : limit_(limit),
      window_(window),
      max_keys_(max_keys),
      slot_count_(std::max<std::size_t>(slots, 1)) {
  // Without the secret anyone could work out which keys share a slot and fill a chosen key's
  // slot with names of their own; should the random source fail, sharing is merely guessable.
  (void)RAND_bytes(secret_.data(), static_cast<int>(secret_.size()));
}

bool AttemptTable::prune(Times& t, timefmt::Time now) const {
  const auto live = std::find_if(t.begin(), t.end(),
                                 [&](timefmt::Time at) { return at + window_ > now; });
  t.erase(t.begin(), live);
  return !t.empty();
}

AttemptTable::Times& AttemptTable::slot(const std::string& key) {
  if (slots_.empty()) slots_.resize(slot_count_);
  std::string keyed(reinterpret_cast<const char*>(secret_.data()), secret_.size());
  keyed += key;
  const digest::SHA256Sum sum = digest::SHA256(keyed);
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | sum[static_cast<std::size_t>(i)];
  return slots_[h % slot_count_];
}

void AttemptTable::makeRoom(timefmt::Time now) {
  if (now < no_room_before_) return;
  timefmt::Time soonest = timefmt::Time::max();
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (prune(it->second, now)) {
      soonest = std::min(soonest, it->second.back() + window_);
      ++it;
    } else {
      it = keys_.erase(it);
    }
  }
  // Only still full matters: a key that leaves through Forget or TakeBack makes room itself.
  no_room_before_ = keys_.size() >= max_keys_ ? soonest : timefmt::Time{};
}

AttemptTable::Times* AttemptTable::locate(const std::string& key, timefmt::Time now,
                                          bool create) {
  if (auto it = keys_.find(key); it != keys_.end()) {
    if (prune(it->second, now) || create) return &it->second;
    keys_.erase(it);
    return nullptr;
  }
  // A key still counted in a slot stays there until the slot's attempts have left the window:
  // moving to an entry of its own would leave them behind. Other keys' attempts in the slot
  // may keep it there longer, which only counts more.
  if (!slots_.empty()) {
    Times& s = slot(key);
    if (prune(s, now)) return &s;
  }
  if (keys_.size() >= max_keys_) makeRoom(now);
  if (keys_.size() >= max_keys_) return &slot(key);
  return create ? &keys_[key] : nullptr;
}

timefmt::Duration AttemptTable::Wait(const std::string& key, timefmt::Time now) {
  const Times* t = locate(key, now, false);
  if (t == nullptr) return {};
  const auto count = static_cast<std::ptrdiff_t>(t->size());
  if (count < limit_) return {};
  // Passes again once enough of the oldest attempts have left the window to bring the count
  // below the limit.
  return (*t)[static_cast<std::size_t>(count - limit_)] + window_ - now;
}

void AttemptTable::Book(const std::string& key, timefmt::Time now) {
  locate(key, now, true)->push_back(now);
}

void AttemptTable::TakeBack(const std::string& key) {
  if (auto it = keys_.find(key); it != keys_.end()) {
    // Every attempt weighs the same, so taking back the newest is as good as taking back the
    // one meant.
    if (!it->second.empty()) it->second.pop_back();
    if (it->second.empty()) keys_.erase(it);
    no_room_before_ = {};  // its last attempt is older now, so it may expire sooner
    return;
  }
  if (slots_.empty()) return;
  if (Times& s = slot(key); !s.empty()) s.pop_back();
}

void AttemptTable::Forget(const std::string& key) {
  if (keys_.erase(key) == 0) TakeBack(key);
}

// ---- login ----

LoginThrottle::LoginThrottle(const timefmt::Clock& clock, LoginLimits limits)
    : clock_(clock),
      names_(limits.PerName, limits.Window, limits.MaxKeys, limits.SharedSlots),
      addresses_(limits.PerAddress, limits.Window, limits.MaxKeys, limits.SharedSlots) {}

std::chrono::seconds LoginThrottle::Begin(std::string_view username, std::string_view address) {
  const std::string name = nameKey(username);
  const std::string addr = AddressGroup(address);
  const timefmt::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  timefmt::Duration w = names_.Wait(name, now);
  if (!addr.empty()) w = std::max(w, addresses_.Wait(addr, now));
  if (w > timefmt::Duration::zero()) return wholeSeconds(w);
  names_.Book(name, now);
  if (!addr.empty()) addresses_.Book(addr, now);
  return std::chrono::seconds::zero();
}

void LoginThrottle::Succeeded(std::string_view username, std::string_view address) {
  const std::string name = nameKey(username);
  const std::string addr = AddressGroup(address);
  std::lock_guard lock(mu_);
  names_.Forget(name);
  if (!addr.empty()) addresses_.TakeBack(addr);
}

std::size_t LoginThrottle::Tracked() const {
  std::lock_guard lock(mu_);
  return names_.Keys() + addresses_.Keys();
}

// ---- registration ----

RegisterThrottle::RegisterThrottle(const timefmt::Clock& clock, RegisterLimits limits)
    : clock_(clock),
      addresses_(limits.PerAddress, limits.Window, limits.MaxKeys, limits.SharedSlots) {}

std::chrono::seconds RegisterThrottle::Begin(std::string_view address) {
  const std::string addr = AddressGroup(address);
  if (addr.empty()) return std::chrono::seconds::zero();
  const timefmt::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  if (const timefmt::Duration w = addresses_.Wait(addr, now); w > timefmt::Duration::zero()) {
    return wholeSeconds(w);
  }
  addresses_.Book(addr, now);
  return std::chrono::seconds::zero();
}

}  // namespace kuvo::user
