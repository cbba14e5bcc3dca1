#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::limits {

// What a search of the in-memory stores gets when its account already runs its share of
// searches and none of them ended within kSearchTurnWaitSeconds.
inline const Error ErrSearchesBusy =
    errors::New("bu hesabın aynı anda çalışan " + std::to_string(kAccountTextSearches) +
                " araması var; biri bitince yeniden deneyin");

// How many calls of one kind each caller runs at once, so that one caller's long calls never
// hold what every caller shares (a database's connections, a store's lock, the machine's
// cores): a call beyond its caller's share waits for one of the caller's own to end.
//
// Thread-safe. Its lock is a leaf, and a turn is taken before the caller's other locks.
class Turns {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Turns(int per_caller = kAccountTextSearches);
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // A turn taken; given back when it is destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept;
    Turn& operator=(Turn&& o) noexcept;
    ~Turn();

   private:
    friend class Turns;
    Turn(Turns* owner, std::string caller) : owner_(owner), caller_(std::move(caller)) {}
    void giveBack();
    Turns* owner_ = nullptr;
    std::string caller_;
  };

  // One of the caller's turns. While the caller holds its share, waits for one of its own to
  // end: a wait that reaches `until` fails with `late`, one whose context ends with the
  // context's error, and `refused` (when given), asked before every look, ends it with the
  // error it answers.
  Result<Turn> Take(const std::string& caller, const Context& ctx, Clock::time_point until,
                    const Error& late, const std::function<Error()>& refused = {});
  // One of the caller's turns of searching an in-memory store: waited for at most `wait` (and
  // while ctx lasts), then ErrSearchesBusy. An empty caller counts nowhere: an empty turn.
  Result<Turn> Search(const std::string& caller, const Context& ctx,
                      std::chrono::milliseconds wait);
  // The turns the caller holds now.
  int Held(const std::string& caller) const;
  int PerCaller() const { return per_caller_; }

 private:
  const int per_caller_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, int> held_;
};

}  // namespace kuvo::limits
