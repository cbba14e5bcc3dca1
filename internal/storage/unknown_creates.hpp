#pragma once

// A create whose record takes its id from the server carries nothing of the client's that tells
// the same create sent again from a new one. So when such a create is answered as of unknown
// outcome, the server remembers, for its account, a hash of what it asked for (its route and its
// body as decoded and tidied) with the id and times it gave the record. The same create sent
// again by the same account while that is remembered is stored under the same id: if the first
// landed meanwhile, the insert meets the taken id and the create is read back and answered as
// saved; if the one sent again lands first, the first, arriving late, fails on the taken id.
// Either way one record is kept. Free of the driver's headers, as readback.hpp is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/storage/readback.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/limits/holders.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::storage {

// What a create asks for, told apart from any other: a hash of its route and of its body as
// decoded and tidied (the same body written otherwise asks for the same).
inline std::string CreateFingerprint(std::string_view route, std::string_view body) {
  std::string in;
  in.reserve(route.size() + 1 + body.size());
  in.append(route).push_back('\0');
  in.append(body);
  const digest::SHA256Sum sum = digest::SHA256(in);
  return std::string(sum.begin(), sum.end());
}

// write's failure told as unknown because the same create sent before may still land.
inline Error EarlierMayLand(const Error& write) {
  return errors::WithCause(
      write.Message() +
          " (saklanıp saklanmadığı bilinmiyor: aynı isteğin önceki gönderimi hâlâ yazılabilir)",
      ErrOutcomeUnknown);
}

// How one create goes, for UnknownCreates::Create. Record is what is stored; Made, what the
// server chose for it (its id and times, comparable with ==).
template <class Record, class Made>
struct CreateSteps {
  // The record to store, under what the server chose when the same create was sent before
  // (`again`), or under new choices (null).
  std::function<Record(const Made* again)> make;
  // What the server chose for the record.
  std::function<Made(const Record&)> chosen;
  // Stores the record, failing with `taken` (in its chain) when its id is taken already.
  std::function<Error(const Record&)> insert;
  Error taken;
  // The account's record stored under the record's id, when it holds what the create asked
  // for; nothing when the id holds no such record.
  std::function<Result<std::optional<Record>>(const Record&)> stored;
};

// Creates answered as of unknown outcome, remembered in memory (a restart forgets them) by
// account and fingerprint. An entry ends once the same create sent again finds its record stored
// or stores it, or `keep` after its last unknown answer (limits::kUnknownCreateSeconds says why
// ten minutes). Bounded per account and in total: the account's oldest gives way, at the total
// the oldest of the account holding the most (its create, sent again, is then a new one).
// Thread-safe; its lock is a leaf.
template <class Made>
class UnknownCreates {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UnknownCreates(
      std::function<Clock::time_point()> now = Clock::now,
      Clock::duration keep = std::chrono::seconds(limits::kUnknownCreateSeconds),
      std::size_t per_account = limits::kUnknownCreatesPerAccount,
      std::size_t total = limits::kUnknownCreatesTotal)
      : now_(std::move(now)), keep_(keep), holders_(per_account, total) {}
  UnknownCreates(const UnknownCreates&) = delete;
  UnknownCreates& operator=(const UnknownCreates&) = delete;

  // Stores a record of the create that `fingerprint` tells (CreateFingerprint) for `account`:
  // under what the server chose when the same create was answered unknown before, if that is
  // remembered, else under new choices. Answers the record as stored, or as found stored under
  // the same id when an earlier send of the create landed; the store's error otherwise, told
  // as unknown (ErrOutcomeUnknown) while an earlier send may still land.
  template <class Record>
  Result<Record> Create(const std::string& account, const std::string& fingerprint,
                        const CreateSteps<Record, Made>& steps) {
    std::optional<Made> again = Find(account, fingerprint);
    for (;;) {
      Record r = steps.make(again ? &*again : nullptr);
      const Error err = steps.insert(r);
      if (!err) {
        if (again) Forget(account, fingerprint, *again);
        return r;
      }
      if (errors::Is(err, ErrOutcomeUnknown)) {
        // Sent again or not, it may still land under these choices.
        Remember(account, fingerprint, steps.chosen(r));
        return Fail(err);
      }
      if (!again) return Fail(err);
      if (errors::Is(err, steps.taken)) {
        // An earlier send landed: it is this create when it is the account's and holds what
        // was asked for.
        auto kept = steps.stored(r);
        if (!kept) return Fail(OutcomeUnknown(err, kept.error()));
        Forget(account, fingerprint, *again);
        if (*kept) return std::move(**kept);
        again.reset();  // the id holds something else: the create is made anew
        continue;
      }
      // This send failed for certain, but an earlier one may still land.
      if (errors::Is(err, ErrUnavailable)) return Fail(EarlierMayLand(err));
      return Fail(err);
    }
  }

  // What the server chose for the create, while it is remembered.
  std::optional<Made> Find(const std::string& account, const std::string& fingerprint) {
    std::lock_guard lock(mu_);
    expire(now_());
    auto it = by_key_.find({account, fingerprint});
    if (it == by_key_.end()) return std::nullopt;
    return entries_.at(it->second).made;
  }

  // Remembers what the server chose for the create, for `keep` from now.
  void Remember(const std::string& account, const std::string& fingerprint, Made made) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    expire(now);
    if (auto it = by_key_.find({account, fingerprint}); it != by_key_.end()) drop(it->second);
    if (auto gives_way = holders_.GivesWay(account)) drop(*gives_way);
    const std::uint64_t seq = next_seq_++;
    holders_.Add(account, seq);
    by_key_[{account, fingerprint}] = seq;
    entries_.emplace(seq, entry{account, fingerprint, std::move(made), now + keep_});
  }

  // Forgets the create, unless what is remembered for it is no longer `made`.
  void Forget(const std::string& account, const std::string& fingerprint, const Made& made) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find({account, fingerprint});
    if (it != by_key_.end() && entries_.at(it->second).made == made) drop(it->second);
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct entry {
    std::string account;
    std::string fingerprint;
    Made made;
    Clock::time_point until;
  };

  // Both with mu_ held.
  void drop(std::uint64_t seq) {
    auto it = entries_.find(seq);
    if (it == entries_.end()) return;
    holders_.Remove(it->second.account, seq);
    by_key_.erase({it->second.account, it->second.fingerprint});
    entries_.erase(it);
  }
  // Every entry is kept as long, so the oldest ends first.
  void expire(Clock::time_point now) {
    while (!entries_.empty() && entries_.begin()->second.until <= now) {
      drop(entries_.begin()->first);
    }
  }

  const std::function<Clock::time_point()> now_;
  const Clock::duration keep_;
  mutable std::mutex mu_;
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, entry> entries_;  // by seq: oldest first
  std::map<std::pair<std::string, std::string>, std::uint64_t> by_key_;
  limits::Holders holders_;
};

}  // namespace kuvo::storage
