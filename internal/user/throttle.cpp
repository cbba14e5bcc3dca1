/*
 * Decides whether a login or registration may go on, and if not, how long the client should wait.
 * For a login, Enter bounds the checks running at once, while Begin asks the failure tables and
 * then the pace tables and books in all of them only when none refuses; Succeeded or Undecided
 * later corrects that booking. The tables have no lock of their own and rely on the mutex of the
 * throttle that owns them, held from the question to the booking. Delayed refusals go through
 * HeldCalls, which has its own mutex and thread.
 */
#include "internal/user/throttle.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/user/user.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/httpproto/httpproto.hpp"

namespace kuvo::user {
namespace {

// No account's name is longer (32 characters of a to z, digits, "_", "." and "-"), so a longer
// name is cut once normalised, as the store would look it up: it names no account either way,
// and the table stays small.
constexpr std::size_t kMaxNameKey = 64;

// Enter, Begin and the calls that take a booking back must all build the key here, or a booking
// could not be found again. Long names that agree in their first 64 bytes share one count.
std::string nameKey(std::string_view username) {
  std::string key = NormalizeUsername(username);
  if (key.size() > kMaxNameKey) key.resize(kMaxNameKey);
  return key;
}

// Rounds up, so a client that waits the time it was told is not refused for a remaining fraction:
// 300 ms becomes 1 s and 1.2 s becomes 2 s. Zero or less means no wait.
std::chrono::seconds wholeSeconds(timefmt::Duration w) {
  if (w <= timefmt::Duration::zero()) return std::chrono::seconds::zero();
  return std::max(std::chrono::ceil<std::chrono::seconds>(w), std::chrono::seconds(1));
}

}  // namespace

// ---- attempt table ----

namespace {

// The two overloads let prune and Check work alike on plain times and on a slot's marks.
timefmt::Instant at(timefmt::Instant t) { return t; }
template <class M>
timefmt::Instant at(const M& mark) {
  return mark.at;
}

}  // namespace

AttemptTable::AttemptTable(int limit, timefmt::Duration window, std::size_t max_keys,
                           std::size_t slots, FullSlot full)
    : limit_(limit),
      window_(window),
      max_keys_(max_keys),
      slot_count_(std::max<std::size_t>(slots, 1)),
      full_(full) {
  // Without the secret anyone could work out which keys share a slot and fill a chosen key's
  // slot with names of their own; should the random source fail, sharing is merely guessable.
  (void)RAND_bytes(secret_.data(), static_cast<int>(secret_.size()));
}

// Relies on the oldest-first order: the search stops at the first live attempt and drops all
// before it. An attempt exactly one window old has expired, so with 15 minutes one booked at
// minute 0 is gone at minute 15.
template <class V>
bool AttemptTable::prune(V& attempts, timefmt::Instant now) const {
  const auto live = std::find_if(attempts.begin(), attempts.end(),
                                 [&](const auto& a) { return at(a) + window_ > now; });
  attempts.erase(attempts.begin(), live);
  return !attempts.empty();
}

AttemptTable::Place AttemptTable::slot(const std::string& key) {
  // Slots are made here on first use and never resized afterwards. Callers that only look for
  // existing marks test slots_.empty() first, to avoid making them for nothing.
  if (slots_.empty()) slots_.resize(slot_count_);
  std::string keyed(reinterpret_cast<const char*>(secret_.data()), secret_.size());
  keyed += key;
  const digest::SHA256Sum sum = digest::SHA256(keyed);
  std::uint64_t h = 0;
  std::uint64_t who = 0;
  // The first 8 bytes of the digest pick the slot and the next 8 form the fingerprint, so two keys
  // that land in the same slot can still be told apart.
  for (std::size_t i = 0; i < 8; ++i) {
    h = (h << 8) | sum[i];
    who = (who << 8) | sum[i + 8];
  }
  return {nullptr, &slots_[h % slot_count_], who};
}

// Walks the whole table, so it must not run for every new key while the table is full. A key can
// go once its newest attempt expires: with newest attempts at minutes 3 and 7 and a 15-minute
// window, the next walk waits until minute 18. Further bookings only move that time later.
void AttemptTable::makeRoom(timefmt::Instant now) {
  if (now < no_room_before_) return;
  timefmt::Instant soonest = timefmt::Instant::max();
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (prune(it->second, now)) {
      soonest = std::min(soonest, it->second.back() + window_);
      ++it;
    } else {
      it = keys_.erase(it);
    }
  }
  // Only still full matters: a key that leaves through Forget or TakeBack makes room itself.
  no_room_before_ = keys_.size() >= max_keys_ ? soonest : timefmt::Instant{};
}

// The order of the lookups keeps a key counted in one place at a time: its own entry, then a slot
// that already holds its marks, then a new entry, and a shared slot last. The returned pointers
// lead into the tables, so use them before anything else changes there.
AttemptTable::Place AttemptTable::locate(const std::string& key, timefmt::Instant now,
                                         bool create) {
  if (auto it = keys_.find(key); it != keys_.end()) {
    // When booking, an entry whose attempts have all expired is kept and filled again; when only
    // asking, it is erased so that it takes up no room.
    if (prune(it->second, now) || create) return {&it->second};
    keys_.erase(it);
    return {};
  }
  // A key with attempts of its own in a slot stays counted there until they have left the
  // window: moving to an entry of its own would leave them behind.
  if (!slots_.empty()) {
    const Place p = slot(key);
    // Expired marks must go before the search, or they would tie the key to the slot beyond its
    // window.
    prune(*p.slot, now);
    const auto& s = *p.slot;
    if (std::any_of(s.begin(), s.end(), [&](const Mark& m) { return m.who == p.who; })) {
      return p;
    }
  }
  if (keys_.size() >= max_keys_) makeRoom(now);
  // The size is tested again because makeRoom may have freed an entry. If it has not, even a mere
  // question gets the slot, since Check has to know whether that slot is full.
  if (keys_.size() >= max_keys_) {
    const Place p = slot(key);
    prune(*p.slot, now);
    return p;
  }
  if (!create) return {};
  return {&keys_[key]};
}

AttemptTable::Verdict AttemptTable::Check(const std::string& key, timefmt::Instant now) {
  const Place p = locate(key, now, false);
  // Passes again once enough of the oldest attempts have left the window to bring the count
  // below the limit.
  auto until = [&](const auto& attempts) -> timefmt::Instant {
    const auto count = static_cast<std::ptrdiff_t>(attempts.size());
    if (count < limit_) return now;
    // With a limit of 5 and attempts at minutes 0, 2, 3, 4 and 6, the index is 0, so the key
    // passes again at minute 15, when four remain.
    return at(attempts[static_cast<std::size_t>(count - limit_)]) + window_;
  };
  if (p.own != nullptr) return {until(*p.own) - now};
  // No place means that nothing is counted for the key and there is room to follow it, so it
  // passes.
  if (p.slot == nullptr) return {};
  const Marks& s = *p.slot;
  const timefmt::Instant room = until(s);
  if (room <= now || full_ == FullSlot::kRefuseAll) return {room - now};
  const auto mine =
      std::find_if(s.rbegin(), s.rend(), [&](const Mark& m) { return m.who == p.who; });
  if (mine == s.rend()) return {{}, true};
  // Spared again once its own attempts have left, if the slot has no room before.
  return {std::min(room, mine->at + window_) - now};
}

void AttemptTable::Book(const std::string& key, timefmt::Instant now) {
  // With create set, locate returns either an own entry or a slot, so the slot can be used below
  // without a null test. Book tests no limit of its own; callers ask Check first under the same
  // lock.
  const Place p = locate(key, now, true);
  if (p.own != nullptr) {
    p.own->push_back(now);
    return;
  }
  Marks& s = *p.slot;
  if (full_ == FullSlot::kSpareUnfailed && static_cast<std::ptrdiff_t>(s.size()) >= limit_) {
    // With a limit of 5 and five marks in the slot, the oldest leaves and the new one is added, so
    // the slot stays at five.
    s.erase(s.begin());
  }
  s.push_back({now, p.who});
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
  const Place p = slot(key);
  Marks& s = *p.slot;
  const auto mine =
      std::find_if(s.rbegin(), s.rend(), [&](const Mark& m) { return m.who == p.who; });
  // The base of a reverse iterator points one element past it, so the step forward comes first to
  // erase the mark that was found. If the key's mark has already given way to another, nothing is
  // erased.
  if (mine != s.rend()) s.erase(std::next(mine).base());
}

void AttemptTable::Forget(const std::string& key) {
  // A key is never in both places, so once its own entry is erased there is no slot to search.
  if (keys_.erase(key) > 0 || slots_.empty()) return;
  const Place p = slot(key);
  std::erase_if(*p.slot, [&](const Mark& m) { return m.who == p.who; });
}

// ---- pace of checks ----

PaceTable::PaceTable(int burst, timefmt::Duration interval, std::size_t max_keys)
    : interval_(interval), span_(interval * std::max(burst, 1)), max_keys_(max_keys) {}

// With a burst of 10 and 2 s, the span is 20 s. After nine checks at once the whole time lies 18 s
// ahead and the result is 18 + 2 - 20 = 0, so a tenth may go; after ten it is 2 s. An unknown or
// whole key gets minus the span, which stays below zero when combined with another wait by max.
timefmt::Duration PaceTable::Wait(const std::string& key, timefmt::Instant now) {
  const auto it = whole_at_.find(key);
  if (it == whole_at_.end()) return -span_;
  if (it->second <= now) {
    whole_at_.erase(it);
    return -span_;
  }
  // One more check would put the whole time a further interval ahead; it may not lie more than
  // the burst's span ahead.
  return it->second + interval_ - span_ - now;
}

void PaceTable::makeRoom(timefmt::Instant now) {
  if (now < no_room_before_) return;
  timefmt::Instant soonest = timefmt::Instant::max();
  std::erase_if(whole_at_, [&](const auto& entry) {
    if (entry.second <= now) return true;
    soonest = std::min(soonest, entry.second);
    return false;
  });
  // Taking a check only moves a key's whole time later, so the soonest one found here remains a
  // valid lower bound until the next walk.
  no_room_before_ = whole_at_.size() >= max_keys_ ? soonest : timefmt::Instant{};
}

// Never refuses, so call Wait first. When the table stays full the check goes unrecorded.
void PaceTable::Take(const std::string& key, timefmt::Instant now) {
  auto it = whole_at_.find(key);
  if (it == whole_at_.end()) {
    if (whole_at_.size() >= max_keys_) makeRoom(now);
    if (whole_at_.size() >= max_keys_) return;
    it = whole_at_.emplace(key, now).first;
  }
  // Starting from now when the stored time has passed keeps idle time from being saved up as more
  // than one burst.
  it->second = std::max(it->second, now) + interval_;
}

// ---- held calls ----

bool HeldCalls::After(timefmt::Duration delay, std::function<void()> fn) {
  // The due time is fixed before the lock is taken, so waiting for the mutex does not lengthen the
  // delay. A negative delay counts as due at once.
  const auto due =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::max(delay, timefmt::Duration::zero()));
  std::lock_guard lock(mu_);
  if (closed_ || due_.size() >= max_waiting_) return false;
  // Started under the lock, so two first calls cannot both create a thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  const bool sooner = due_.empty() || due < due_.begin()->first;
  due_.emplace(due, std::move(fn));
  // The thread already sleeps until the earliest due time and reads the map afresh when it wakes,
  // so it needs a signal only when the new call comes before that.
  if (sooner) cv_.notify_one();
  return true;
}

void HeldCalls::run() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto first = due_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      // May return early, on a sooner call, on Close or for no reason, so the loop starts over and
      // looks at the map and closed_ again.
      cv_.wait_until(lock, first->first);
      continue;
    }
    // The call is moved out and its entry erased while the lock is still held. It then runs
    // unlocked, so it may itself use After or Waiting without blocking on this mutex.
    std::function<void()> fn = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A call that failed has no one to tell; the others still run.
    }
    lock.lock();
  }
}

void HeldCalls::Close() {
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> left;
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    // Closing and emptying the map in one locked step means that no call can slip in afterwards
    // and be lost. Taking the thread out as well leaves a second Close with nothing to join.
    closed_ = true;
    left.swap(due_);
    thread.swap(thread_);
  }
  cv_.notify_all();
  // Joining first lets a call in progress finish before the remaining ones run here. For the same
  // reason a held call must not call Close, as it would be joining its own thread.
  if (thread.joinable()) thread.join();
  for (auto& [_, fn] : left) {
    try {
      fn();
    } catch (...) {
      // As on the thread.
    }
  }
}

std::size_t HeldCalls::Waiting() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

// ---- login ----

LoginThrottle::Check::Check(Check&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      name_(std::move(other.name_)),
      address_(std::move(other.address_)) {}

// Moving from a Check clears its owner, so its place is given back exactly once. The throttle must
// outlive its Checks, since they hold a plain pointer to it.
LoginThrottle::Check::~Check() {
  if (owner_ != nullptr) owner_->leave(name_, address_);
}

LoginThrottle::LoginThrottle(const timefmt::Clock& clock, LoginLimits limits)
    : clock_(clock),
      checks_per_name_(limits.ChecksPerName),
      checks_per_address_(limits.ChecksPerAddress),
      names_(limits.PerName, limits.Window, limits.MaxKeys, limits.SharedSlots,
             AttemptTable::FullSlot::kSpareUnfailed),
      addresses_(limits.PerAddress, limits.Window, limits.MaxKeys, limits.SharedSlots),
      name_pace_(limits.CheckBurstPerName, limits.CheckIntervalPerName, limits.MaxKeys),
      address_pace_(limits.CheckBurstPerAddress, limits.CheckIntervalPerAddress, limits.MaxKeys),
      held_(limits.HeldRefusals) {}

namespace {

// Uses find because operator[] would add an entry at zero for every name asked about.
int runningOf(const std::unordered_map<std::string, int>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

std::optional<LoginThrottle::Check> LoginThrottle::Enter(std::string_view username,
                                                         std::string_view address) {
  std::string name = nameKey(username);
  std::string addr = httpproto::AddressGroup(address);
  std::lock_guard lock(mu_);
  // Both limits are tested before either count is raised, so a refusal has nothing to undo.
  if (runningOf(running_names_, name) >= checks_per_name_) return std::nullopt;
  if (!addr.empty() && runningOf(running_addresses_, addr) >= checks_per_address_) {
    return std::nullopt;
  }
  ++running_names_[name];
  if (!addr.empty()) ++running_addresses_[addr];
  return Check(this, std::move(name), std::move(addr));
}

void LoginThrottle::WhenFree(std::string_view username, std::string_view address,
                             std::function<void()> wake) {
  const std::string name = nameKey(username);
  const std::string addr = httpproto::AddressGroup(address);
  {
    // The limits are tested again under the lock that leave takes. A check that ended between the
    // refusal by Enter and this call is therefore noticed, and the caller is not left waiting for
    // an end that has already passed.
    std::lock_guard lock(mu_);
    if (runningOf(running_names_, name) >= checks_per_name_) {
      waiting_names_[name].push_back(std::move(wake));
      return;
    }
    if (!addr.empty() && runningOf(running_addresses_, addr) >= checks_per_address_) {
      waiting_addresses_[addr].push_back(std::move(wake));
      return;
    }
  }
  // Runs outside the lock, so wake may call Enter. It reserves no place: the caller has to ask
  // again and may be refused again, for instance by the address after having waited for the name.
  wake();
}

std::size_t LoginThrottle::Waiting() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto* m : {&waiting_names_, &waiting_addresses_}) {
    // A caller waits on its name or on its address, never on both, so the sum counts none twice.
    for (const auto& [_, wakes] : *m) n += wakes.size();
  }
  return n;
}

void LoginThrottle::leave(const std::string& name, const std::string& address) {
  const auto release = [](auto& m, const std::string& key) {
    if (auto it = m.find(key); it != m.end() && --it->second <= 0) m.erase(it);
  };
  std::vector<std::function<void()>> woken;
  const auto take = [&](auto& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return;
    // All who wait on the key are woken, not just as many as there are free places; those who come
    // too late are refused by Enter and can wait again.
    for (auto& wake : it->second) woken.push_back(std::move(wake));
    m.erase(it);
  };
  {
    std::lock_guard lock(mu_);
    release(running_names_, name);
    take(waiting_names_, name);
    if (!address.empty()) {
      release(running_addresses_, address);
      take(waiting_addresses_, address);
    }
  }
  // Called after the lock is released, so a wake can enter the throttle. This runs inside the
  // destructor of Check, so a wake that throws would end the process.
  for (auto& wake : woken) wake();
}

LoginThrottle::Attempt LoginThrottle::Begin(std::string_view username,
                                            std::string_view address) {
  const std::string name = nameKey(username);
  const std::string addr = httpproto::AddressGroup(address);
  const timefmt::Instant now = clock_.Steady();
  std::lock_guard lock(mu_);
  // The failures come first: their wait is the longer one, and a name or address they refuse
  // must not be told to come back within seconds.
  timefmt::Duration w = names_.Check(name, now).wait;
  if (!addr.empty()) w = std::max(w, addresses_.Check(addr, now).wait);
  if (w > timefmt::Duration::zero()) return {wholeSeconds(w)};
  w = name_pace_.Wait(name, now);
  if (!addr.empty()) w = std::max(w, address_pace_.Wait(addr, now));
  // Both forms of the wait are returned: where only an address is behind, right after its burst of
  // thirty, the client is told 1 s while paced holds the exact 500 ms.
  if (w > timefmt::Duration::zero()) return {wholeSeconds(w), w};
  // Booked only after all four tables have agreed, so a refusal by one leaves no attempt in
  // another.
  names_.Book(name, now);
  name_pace_.Take(name, now);
  if (!addr.empty()) {
    addresses_.Book(addr, now);
    address_pace_.Take(addr, now);
  }
  return {};
}

LoginThrottle::AddressRefusal LoginThrottle::RefusedAddress(std::string_view address) {
  const std::string addr = httpproto::AddressGroup(address);
  if (addr.empty()) return {};
  const timefmt::Instant now = clock_.Steady();
  std::lock_guard lock(mu_);
  // Gives the address's answers in advance but reserves nothing, so Enter and Begin must still be
  // asked once the name is known.
  if (runningOf(running_addresses_, addr) >= checks_per_address_) return {.busy = true};
  timefmt::Duration w = addresses_.Check(addr, now).wait;
  if (w > timefmt::Duration::zero()) return {.attempt = {wholeSeconds(w)}};
  w = address_pace_.Wait(addr, now);
  if (w > timefmt::Duration::zero()) return {.attempt = {wholeSeconds(w), w}};
  return {};
}

void LoginThrottle::Succeeded(std::string_view username, std::string_view address) {
  takeBack(username, address, /*forget_name=*/true);
}

void LoginThrottle::Undecided(std::string_view username, std::string_view address) {
  takeBack(username, address, /*forget_name=*/false);
}

void LoginThrottle::takeBack(std::string_view username, std::string_view address,
                             bool forget_name) {
  const std::string name = nameKey(username);
  const std::string addr = httpproto::AddressGroup(address);
  std::lock_guard lock(mu_);
  if (forget_name) {
    names_.Forget(name);
  } else {
    names_.TakeBack(name);
  }
  // Only one attempt is taken off the address even after a success: with 12 earlier failures and
  // this booking, 13 becomes 12, so a good login does not clear failures on other names. Call it
  // only after a Begin that let the attempt through, or it would remove some other attempt.
  if (!addr.empty()) addresses_.TakeBack(addr);
}

std::size_t LoginThrottle::Tracked() const {
  // Keys counted in shared slots are not part of this sum.
  std::lock_guard lock(mu_);
  return names_.Keys() + addresses_.Keys();
}

bool LoginThrottle::Hold(timefmt::Duration delay, std::function<void()> refuse) {
  // HeldCalls locks for itself, so the throttle's mutex is not needed here.
  return held_.After(delay, std::move(refuse));
}

// ---- registration ----

RegisterThrottle::RegisterThrottle(const timefmt::Clock& clock, RegisterLimits limits)
    : clock_(clock),
      addresses_(limits.PerAddress, limits.Window, limits.MaxKeys, limits.SharedSlots,
                 AttemptTable::FullSlot::kSpareUnfailed),
      spared_(limits.SparedPerWindow, limits.Window / std::max(limits.SparedPerWindow, 1), 1) {}

std::chrono::seconds RegisterThrottle::Begin(std::string_view address) {
  const std::string addr = httpproto::AddressGroup(address);
  if (addr.empty()) return std::chrono::seconds::zero();
  const timefmt::Instant now = clock_.Steady();
  std::lock_guard lock(mu_);
  const AttemptTable::Verdict v = addresses_.Check(addr, now);
  if (v.wait > timefmt::Duration::zero()) return wholeSeconds(v.wait);
  // A spared address also needs room in the budget for the whole process. With 30 spared per 15
  // minutes, thirty may go at once and then one every 30 s. The budget is taken only after it has
  // agreed, so a refusal spends nothing.
  if (v.spared) {
    if (const timefmt::Duration w = spared_.Wait({}, now); w > timefmt::Duration::zero()) {
      return wholeSeconds(w);
    }
    spared_.Take({}, now);
  }
  // The booking also leaves the address's own mark in a shared slot, so it is not spared again
  // while that mark stays there and the slot is full.
  addresses_.Book(addr, now);
  return std::chrono::seconds::zero();
}

}  // namespace kuvo::user
