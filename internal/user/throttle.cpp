#include "internal/user/throttle.hpp"

#include <algorithm>
#include <iterator>

#include "internal/user/user.hpp"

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

}  // namespace

LoginThrottle::LoginThrottle(const timefmt::Clock& clock, LoginLimits limits)
    : clock_(clock), limits_(limits) {}

bool LoginThrottle::prune(Times& t, timefmt::Time now) const {
  while (!t.empty() && t.front() + limits_.Window <= now) t.pop_front();
  return !t.empty();
}

timefmt::Duration LoginThrottle::wait(Table& table, const std::string& key, int limit,
                                      timefmt::Time now) const {
  auto it = table.find(key);
  if (it == table.end()) return {};
  Times& t = it->second;
  if (!prune(t, now)) {
    table.erase(it);
    return {};
  }
  const auto count = static_cast<std::ptrdiff_t>(t.size());
  if (count < limit) return {};
  // Passes again once enough of the oldest failures have left the window to bring the count
  // below the limit.
  return t[static_cast<std::size_t>(count - limit)] + limits_.Window - now;
}

void LoginThrottle::book(Table& table, const std::string& key, timefmt::Time now) {
  if (!table.contains(key) && table.size() >= limits_.MaxKeys) {
    for (auto it = table.begin(); it != table.end();) {
      it = prune(it->second, now) ? std::next(it) : table.erase(it);
    }
    if (table.size() >= limits_.MaxKeys) {
      // Still full of live keys: the one idle longest goes.
      auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.back() < b.second.back();
      });
      table.erase(oldest);
    }
  }
  table[key].push_back(now);
}

std::chrono::seconds LoginThrottle::Begin(std::string_view username, std::string_view address) {
  const std::string name = nameKey(username);
  const std::string addr(address);
  const timefmt::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  timefmt::Duration w = wait(names_, name, limits_.PerName, now);
  if (!addr.empty()) w = std::max(w, wait(addresses_, addr, limits_.PerAddress, now));
  if (w > timefmt::Duration::zero()) {
    return std::max(std::chrono::ceil<std::chrono::seconds>(w), std::chrono::seconds(1));
  }
  book(names_, name, now);
  if (!addr.empty()) book(addresses_, addr, now);
  return std::chrono::seconds::zero();
}

void LoginThrottle::Succeeded(std::string_view username, std::string_view address) {
  const std::string name = nameKey(username);
  std::lock_guard lock(mu_);
  names_.erase(name);
  if (address.empty()) return;
  auto it = addresses_.find(std::string(address));
  if (it == addresses_.end()) return;
  // Every booking weighs the same, so taking back the newest is as good as taking back this one.
  it->second.pop_back();
  if (it->second.empty()) addresses_.erase(it);
}

std::size_t LoginThrottle::Tracked() const {
  std::lock_guard lock(mu_);
  return names_.size() + addresses_.size();
}

}  // namespace kuvo::user
