#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/ctx/rwlock.hpp"
#include "pkg/errors/errors.hpp"

namespace kuvo::limits {

// The records of a store kept apart by account, each account's under a lock of its own, so that
// one account's reads, however long, never hold the lock another account's write takes: the
// bound of what one caller's reads can hold is its own records (see "Locks of the in-memory
// stores" in limits.hpp). Within an account the lock lets a waiting writer in before the readers
// that come after it.
//
// An account's part exists while it keeps records: one left empty is retired (taken out, and
// marked so that a writer that found it before looks again), so that callers who store nothing
// leave nothing behind. Records must offer `bool empty() const`.
//
// Lock order: a part's lock before the table's own (a leaf), never the other way; the locks of
// several parts in one order (Write takes care of it).
template <class Records>
class Partitions {
 public:
  struct Part : std::enable_shared_from_this<Part> {
    explicit Part(std::string a) : account(std::move(a)) {}
    mutable WriterFirstMutex mu;
    const std::string account;
    bool retired = false;
    Records records = Records();
  };
  using PartPtr = std::shared_ptr<Part>;

  // The account's part, or null when it keeps nothing.
  PartPtr Find(const std::string& account) const {
    std::lock_guard lock(mu_);
    auto it = parts_.find(account);
    return it == parts_.end() ? nullptr : it->second;
  }

  // The account's part, made empty when it keeps nothing. A writer holds it with Write, which
  // retires it again if the write stored nothing.
  PartPtr Made(const std::string& account) {
    std::lock_guard lock(mu_);
    auto [it, added] = parts_.try_emplace(account);
    if (added) it->second = std::make_shared<Part>(account);
    return it->second;
  }

  // Every part, for work that looks at all accounts one at a time.
  std::vector<PartPtr> All() const {
    std::vector<PartPtr> out;
    std::lock_guard lock(mu_);
    out.reserve(parts_.size());
    for (const auto& [account, p] : parts_) out.push_back(p);
    return out;
  }

  // Retires the part if its records are empty; the caller holds its lock.
  void RetireIfEmpty(Part& p) {
    if (p.retired || !p.records.empty()) return;
    std::lock_guard lock(mu_);
    if (auto it = parts_.find(p.account); it != parts_.end() && it->second.get() == &p) {
      parts_.erase(it);
    }
    p.retired = true;
  }

  // Runs fn with the locks of the parts pick answers (Result<std::vector<PartPtr>>) held, then
  // retires those it left empty. fn answers std::optional<Error>: nullopt to be run again on
  // parts picked anew, as when the record it looks for moved or went while it waited. A part
  // retired while this waited for it is picked anew without running fn.
  template <class Pick, class Fn>
  Error Write(Pick pick, Fn fn) {
    for (;;) {
      Result<std::vector<PartPtr>> picked = pick();
      if (!picked) return picked.error();
      std::vector<PartPtr> parts = std::move(*picked);
      std::sort(parts.begin(), parts.end());
      parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
      std::optional<Error> done;
      {
        std::vector<std::unique_lock<WriterFirstMutex>> locks;
        locks.reserve(parts.size());
        for (const PartPtr& p : parts) locks.emplace_back(p->mu);
        if (std::none_of(parts.begin(), parts.end(), [](const PartPtr& p) { return p->retired; })) {
          done = fn();
        }
        for (const PartPtr& p : parts) RetireIfEmpty(*p);
      }
      if (done) return *done;
    }
  }

  // Runs fn(Records&) with the account's lock held, its part made when missing; answers what
  // fn does.
  template <class Fn>
  auto WriteTo(const std::string& account, Fn fn) {
    for (;;) {
      const PartPtr p = Made(account);
      std::unique_lock lock(p->mu);
      if (p->retired) continue;
      auto out = fn(p->records);
      RetireIfEmpty(*p);
      return out;
    }
  }

  // Runs fn(const Records&) with the account's lock held for reading; fn sees empty records
  // when the account keeps none.
  template <class Fn>
  auto Read(const std::string& account, Fn fn) const {
    const PartPtr p = Find(account);
    if (!p) {
      static const Records kNone = Records();
      return fn(kNone);
    }
    std::shared_lock lock(p->mu);
    return fn(p->records);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, PartPtr> parts_;
};

}  // namespace kuvo::limits
