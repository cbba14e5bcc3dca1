/*
 * Counts under one mutex how many turns each caller holds, and makes a caller that is at its limit
 * wait. Take raises the count and returns a Turn pointing back at its owner; destroying or
 * overwriting that Turn lowers the count and wakes the waiters. The owner must therefore outlive
 * its turns.
 */
#include "pkg/limits/turns.hpp"

#include <algorithm>
#include <utility>

namespace kuvo::limits {

Turns::Turns(int per_caller) : per_caller_(std::max(per_caller, 1)) {}

Turns::Turn::Turn(Turn&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), caller_(std::move(o.caller_)) {}

Turns::Turn& Turns::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    giveBack();
    owner_ = std::exchange(o.owner_, nullptr);
    caller_ = std::move(o.caller_);
  }
  return *this;
}

Turns::Turn::~Turn() { giveBack(); }

void Turns::Turn::giveBack() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mu_);
    if (auto it = owner_->held_.find(caller_); it != owner_->held_.end() && --it->second <= 0) {
      owner_->held_.erase(it);
    }
  }
  // Callers share one condition variable, so waking a single waiter could pick one whose own
  // caller is still at its limit.
  owner_->cv_.notify_all();
  owner_ = nullptr;
}

Result<Turns::Turn> Turns::Take(const std::string& caller, const Context& ctx,
                                Clock::time_point until, const Error& late,
                                const std::function<Error()>& refused) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Asked with mu_ held, so it must not call back into this object.
    if (refused) {
      if (Error err = refused()) return Fail(err);
    }
    auto it = held_.find(caller);
    // Looked at before the context and the time, so a free turn is granted even when `until` has
    // already passed.
    if (it == held_.end() || it->second < per_caller_) break;
    if (Error err = ctx.Err()) return Fail(err);
    if (Clock::now() >= until) return Fail(late);
    // Short looks: the context has no way to wake this wait.
    cv_.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(50)));
  }
  ++held_[caller];
  return Turn(this, caller);
}

Result<Turns::Turn> Turns::Search(const std::string& caller, const Context& ctx,
                                  std::chrono::milliseconds wait) {
  if (caller.empty()) return Turn();
  auto until = Clock::now() + wait;
  if (auto d = ctx.Deadline()) until = std::min(until, *d);
  return Take(caller, ctx, until, ErrSearchesBusy);
}

int Turns::Held(const std::string& caller) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(caller);
  return it == held_.end() ? 0 : it->second;
}

}  // namespace kuvo::limits
