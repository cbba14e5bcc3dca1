// The logins of open sockets: their expiry and the periodic check of the account behind them.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/api/ws/session.hpp"

namespace kuvo::ws {

using Clock = std::chrono::steady_clock;

namespace {

// How many checks may be under way at once. A store that stalls for every account still ends
// every login within two intervals, since checks not asked in time cannot vouch either.
constexpr int kCheckers = 4;

Clock::time_point fromTicks(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

// The session's time left as memory knows it; nullopt once it ended. A login without the
// in-memory part is left to its checks.
std::optional<std::chrono::nanoseconds> timeLeft(const Login& login) {
  if (!login.Left) return std::chrono::nanoseconds::max();
  try {
    return login.Left();
  } catch (...) {
    return std::nullopt;  // what cannot be read cannot vouch for the session
  }
}

}  // namespace

loginWatch::State loginWatch::state(Clock::time_point now) const {
  const auto left = timeLeft(login);
  if (!left || *left < std::chrono::nanoseconds::zero()) return State::kEnded;
  const auto until = vouchedUntil.load(std::memory_order_acquire);
  if (until == 0) {
    return unchecked.load(std::memory_order_acquire) ? State::kUnchecked : State::kEnded;
  }
  // An answer that is too old cannot vouch, and says nothing of the session having ended.
  return now >= fromTicks(until) ? State::kUnchecked : State::kHolds;
}

Result<bool> askLive(const Login& login, const Context& ctx) {
  if (!login.Live) return false;
  try {
    return login.Live(ctx);
  } catch (const std::exception& e) {
    return Fail(errors::New(e.what()));
  } catch (...) {
    return Fail(errors::New("bilinmeyen istisna"));
  }
}

struct loginWatcher::state {
  std::chrono::nanoseconds recheck;
  std::function<void(const std::string&, bool unchecked)> ended;
  Context base;  // the checks' context, cancelled when the watcher stops
  CancelFunc cancel;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, std::shared_ptr<loginWatch>, std::less<>> watches;

  // How long one answer of the check vouches for a login: the next check is asked one
  // interval later and may take up to another before it counts as failed.
  Clock::duration vouch() const {
    return std::chrono::duration_cast<Clock::duration>(2 * recheck);
  }

  // A check asked at `asked` found the login live: it counts from then on, never shortening
  // what a later answer already gave.
  void vouchLocked(loginWatch& w, Clock::time_point asked) {
    w.checkedAt = std::max(w.checkedAt, asked);
    const auto until = (asked + vouch()).time_since_epoch().count();
    if (until > w.vouchedUntil.load(std::memory_order_acquire)) {
      w.vouchedUntil.store(until, std::memory_order_release);
    }
  }

  // Marks the login ended, for want of an answer of its check when unchecked; true when it was
  // not already.
  bool endLocked(loginWatch& w, bool unchecked = false) {
    if (!w.ended) w.unchecked.store(unchecked, std::memory_order_release);
    w.vouchedUntil.store(0, std::memory_order_release);
    if (w.ended) return false;
    w.ended = true;
    cv.notify_all();
    return true;
  }
};

loginWatcher::loginWatcher(std::chrono::nanoseconds recheck,
                           std::function<void(const std::string&, bool unchecked)> ended)
    : s_(std::make_shared<state>()) {
  s_->recheck = recheck;
  s_->ended = std::move(ended);
  auto [ctx, cancel] = WithCancel(Context::Background());
  s_->base = std::move(ctx);
  s_->cancel = std::move(cancel);
  expirer_ = std::thread(expireLoop, s_);
  checkers_.reserve(kCheckers);
  for (int i = 0; i < kCheckers; ++i) checkers_.emplace_back(checkLoop, s_);
}

loginWatcher::~loginWatcher() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
  }
  s_->cancel();  // a check under way returns
  auto finish = [](std::thread& t) {
    // The hub may be let go from a watcher thread (it closed the hub's last session); that
    // thread finishes on its own, holding only the state.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  };
  finish(expirer_);
  for (auto& t : checkers_) finish(t);
}

std::shared_ptr<loginWatch> loginWatcher::join(const Login& login) {
  std::lock_guard lock(s_->mu);
  auto& w = s_->watches[login.Key];
  if (!w || w->ended) {
    // A login that ended and still has sockets closing gets a new watch for a new socket: the
    // socket's open check decides about it.
    w = std::make_shared<loginWatch>(login);
    const auto now = Clock::now();
    w->checkedAt = now;
    w->vouchedUntil.store((now + s_->vouch()).time_since_epoch().count(),
                          std::memory_order_release);
    s_->cv.notify_all();
  }
  ++w->sockets;
  return w;
}

void loginWatcher::leave(const std::shared_ptr<loginWatch>& w) {
  if (!w) return;
  std::lock_guard lock(s_->mu);
  if (--w->sockets > 0) return;
  auto it = s_->watches.find(w->login.Key);
  if (it != s_->watches.end() && it->second == w) s_->watches.erase(it);
}

void loginWatcher::record(const std::shared_ptr<loginWatch>& w, const Result<bool>& live,
                          Clock::time_point asked) {
  if (!w) return;
  {
    std::lock_guard lock(s_->mu);
    if (w->ended) return;
    if (live && *live) {
      s_->vouchLocked(*w, asked);
      return;
    }
    if (!s_->endLocked(*w, !live)) return;
  }
  s_->ended(w->login.Key, !live);
}

void loginWatcher::end(std::string_view key) {
  std::lock_guard lock(s_->mu);
  auto it = s_->watches.find(key);
  if (it != s_->watches.end()) s_->endLocked(*it->second);
}

void loginWatcher::expireLoop(std::shared_ptr<state> s) {
  std::unique_lock lock(s->mu);
  while (!s->stopping) {
    const auto now = Clock::now();
    auto next = now + std::chrono::duration_cast<Clock::duration>(s->recheck);
    std::vector<std::pair<std::string, bool>> ended;  // with whether it was unchecked
    for (auto& [key, w] : s->watches) {
      if (w->ended) continue;
      const auto until = fromTicks(w->vouchedUntil.load(std::memory_order_acquire));
      const auto left = timeLeft(w->login);
      if (!left || *left < std::chrono::nanoseconds::zero()) {
        // Expired or logged out.
        s->endLocked(*w);
        ended.emplace_back(key, false);
        continue;
      }
      if (now >= until) {
        // Its check could not vouch for it in time.
        s->endLocked(*w, true);
        ended.emplace_back(key, true);
        continue;
      }
      next = std::min(next, until);
      if (*left < next - now) {
        // Woken just past the expiry, when the session no longer counts as live.
        next = now + std::chrono::duration_cast<Clock::duration>(*left) +
               std::chrono::milliseconds(1);
      }
    }
    if (!ended.empty()) {
      lock.unlock();
      for (const auto& [key, unchecked] : ended) s->ended(key, unchecked);
      lock.lock();
      continue;
    }
    s->cv.wait_until(lock, next);
  }
}

void loginWatcher::checkLoop(std::shared_ptr<state> s) {
  const auto every = std::chrono::duration_cast<Clock::duration>(s->recheck);
  std::unique_lock lock(s->mu);
  while (!s->stopping) {
    const auto now = Clock::now();
    std::shared_ptr<loginWatch> due;
    auto next = now + every;
    for (auto& [key, w] : s->watches) {
      if (w->ended || w->checking) continue;
      const auto at = w->checkedAt + every;
      if (at > now) {
        next = std::min(next, at);
      } else if (!due || w->checkedAt < due->checkedAt) {
        due = w;
      }
    }
    if (!due) {
      s->cv.wait_until(lock, next);
      continue;
    }
    due->checkedAt = now;
    due->checking = true;
    lock.unlock();
    Result<bool> live;
    {
      // A store that does not answer in time cannot vouch for the session.
      auto [ctx, cancel] = WithTimeout(s->base, s->recheck);
      live = askLive(due->login, ctx);
      cancel();
    }
    lock.lock();
    due->checking = false;
    // The expiry thread waits for the new answer's end, and another checker may be waiting
    // for a time computed without this login.
    s->cv.notify_all();
    if (s->stopping) break;
    if (due->ended) continue;
    if (live && *live) {
      s->vouchLocked(*due, now);
      continue;
    }
    s->endLocked(*due, !live);
    lock.unlock();
    s->ended(due->login.Key, !live);
    due.reset();  // its last owner may be the login it watched
    lock.lock();
  }
}

}  // namespace kuvo::ws
