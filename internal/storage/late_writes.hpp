#pragma once

// An insert whose reply never came may still be carried out later (a write held on its way), and
// so land after a delete told done removed what it wrote: a create answered unknown, sent again
// and deleted, comes back when its first copy lands; a message lands under a conversation whose
// delete was told done. LateWrites follows such inserts by collection and id for as long as they
// may still land. A delete told done that one of them may match leaves a tombstone: every read of
// the collection leaves out what it covers, and its removal is sent again (Due) until the insert
// can no longer land, so a late copy is taken out soon after it lands and never served meanwhile.
// An insert of the same id sent after the delete stands: the tombstone no longer covers that id.
//
// What it costs a caller is bounded by what could concern it: inserts and tombstones are indexed
// by collection, id and the fields that name an account or a parent record, so a delete looks only
// at the inserts it could match and a read carries only the tombstones that could cover what it
// asks for, its filter built once after they change. Each account (or parent record, for records
// that name no account) holds a bounded share of both lists; at a total, the one holding the most
// gives way. A tombstone is kept as a record too (Record, Restore), so that it outlives a restart.
// Thread-safe; its locks are leaves. Free of the driver's headers, as readback.hpp is.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/storage/bson.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::storage {

class LateWrites {
 public:
  using Clock = std::chrono::steady_clock;

  struct Bounds {
    std::size_t inserts_total = limits::kLateInsertsTotal;
    std::size_t inserts_per_account = limits::kLateInsertsPerAccount;
    std::size_t deletes_total = limits::kLateDeletesTotal;
    std::size_t deletes_per_account = limits::kLateDeletesPerAccount;
  };

  // window: how long after it was sent an insert whose reply never came may still land.
  LateWrites(Clock::duration window, Bounds bounds);
  explicit LateWrites(Clock::duration window) : LateWrites(window, Bounds()) {}
  LateWrites(const LateWrites&) = delete;
  LateWrites& operator=(const LateWrites&) = delete;

  // A tombstone kept with the records whose ids an insert sent now takes back: `ids` is what it
  // still covers, none when it is to be removed.
  struct Uncovered {
    std::string key;
    std::vector<std::string> ids;
  };
  // The tombstones kept with the records that Sending(coll, docs) would change: rewritten before
  // the insert goes, or a restart would take the new record for a late copy.
  std::vector<Uncovered> Uncovering(const std::string& coll, const std::vector<View>& docs) const;
  // An insert of docs into coll is about to be sent: a delete told done before it does not cover
  // these ids any more.
  void Sending(const std::string& coll, const std::vector<View>& docs);
  // That insert went without its reply: each of docs may land until the window has passed.
  void MayLand(const std::string& coll, const std::vector<View>& docs);
  // Records of coll are told apart by these fields together too (a unique index): an insert
  // that may still land holding the same values as a record deleted is that record sent before
  // under another id.
  void Unique(const std::string& coll, std::vector<std::string> fields);
  // A delete of what `filter` matches in coll was told done; `removed`, when given, is the one
  // record it removed. Answers the tombstones it laid (none when no insert that may still land
  // may match it, or hold the same unique values as `removed`), to be kept with the records.
  std::vector<std::uint64_t> Deleted(const std::string& coll, const Doc& filter,
                                     const View* removed = nullptr);

  // Tombstone `tomb` as it is kept with the records, and the key it is kept under; nothing when
  // it is gone.
  std::optional<std::pair<std::string, Doc>> Record(std::uint64_t tomb) const;
  // A tombstone kept by Record, read back at start: reads leave out what it covers and its
  // removal is sent until its inserts can no longer land. False when the record is not one.
  bool Restore(const View& record);
  // Keys of tombstones kept with the records that went (swept, given up or forgotten past a
  // bound), to remove from the records; each is handed out once.
  std::vector<std::string> Forgotten();

  // What a read of coll asking `filter` must leave out: each a {"$nor": [...]} to add to the
  // filter, none while no tombstone could cover what it asks for.
  std::vector<std::shared_ptr<const Doc>> Hidden(const std::string& coll, const Doc& filter) const;

  // A removal to send again: what to delete from which collection.
  struct Sweep {
    std::uint64_t tomb = 0;
    std::string coll;
    Doc filter;
    Clock::time_point at{};  // when it was handed out: it is sent after this
  };
  // The removals due now: each tombstone's first at once, later ones ever further apart (up to
  // limits::kLateSweepPauseMaxMs), so that a tombstone costs the database little over its window.
  std::vector<Sweep> Due();
  // When the next removal falls due; nothing while no tombstone lies.
  std::optional<Clock::time_point> NextDue() const;
  // How the removal `s` went: a tombstone whose inserts can no longer land goes once a removal
  // sent after that time succeeded, or a window later whatever became of it. True when it went
  // without such a removal succeeding.
  bool Swept(const Sweep& s, bool ok);
  // Whether any tombstone lies.
  bool Any() const;
  // How many inserts are followed, and tombstones lie.
  std::pair<std::size_t, std::size_t> Size() const;
  // How many followed inserts the deletes so far looked at: the work they cost.
  std::size_t Walked() const { return walked_.load(std::memory_order_relaxed); }

 private:
  // One insert's document as far as a delete's filter may ask for it: its short top-level
  // strings, and the names of its other fields.
  struct pending {
    std::string coll, id, owner;
    Clock::time_point landsBy{};
    std::map<std::string, std::string> strings;
    std::vector<std::string> others;
  };
  struct tombstone {
    std::string coll, owner, key;
    Doc filter;                    // the delete's own, or the record's unique values
    std::vector<std::string> ids;  // the inserts it covers
    // The values of the fields that name an account or parent among those inserts, and the
    // fields some of them hold as something other than a short string.
    std::map<std::string, std::set<std::string>> names;
    std::set<std::string> unknown;
    Clock::time_point until{};  // when the last of them can no longer land
    Clock::time_point next{};   // when its removal is next due
    Clock::duration pace{};     // the pause after the next one
    Doc removal;                // filter and ids together
  };
  // Tombstones a read may need, and their filter, built at the first read after they changed.
  struct bucket {
    std::set<std::uint64_t> tombs;
    mutable std::shared_ptr<const Doc> built;  // guarded by build_mu_
  };
  // A holder's entries, oldest first, and who holds the most.
  struct holders {
    std::unordered_map<std::string, std::set<std::uint64_t>> of;
    // (how many, the newest of the holders' oldest entries first, holder): the last is the
    // holder of the most, and of those the one whose oldest entry is oldest.
    std::set<std::tuple<std::size_t, std::uint64_t, std::string>> by_size;
    std::size_t n = 0;
    void add(const std::string& owner, std::uint64_t seq);
    void remove(const std::string& owner, std::uint64_t seq);
    // The oldest entry of the holder of the most.
    std::uint64_t evictee() const;
    // After an entry of owner was added: its oldest gives way (drop) when it holds more than
    // `share`, then the oldest of the holder of the most while all hold more than `total`.
    template <class Drop>
    void bound(const std::string& owner, std::size_t share, std::size_t total, Drop drop) {
      if (auto mine = of.find(owner); mine != of.end() && mine->second.size() > share) {
        drop(*mine->second.begin());
      }
      while (n > total) drop(evictee());
    }
  };

  // With mu_ held exclusively.
  static bool mayMatch(const View& filter, const std::string& id, const pending& p);
  std::optional<Doc> sameUnique(const std::string& coll, const View& removed,
                                const pending& p) const;
  bool indexed(const std::string& coll, const std::string& field) const;
  void dropPending(std::uint64_t seq);
  void dropExpired(Clock::time_point now);
  void addTomb(std::uint64_t seq, tombstone t);
  void dropTomb(std::uint64_t seq);
  void indexTomb(std::uint64_t seq, const tombstone& t, bool add);
  void rebuild(tombstone& t);
  void counted();
  // With mu_ held, shared or not.
  std::shared_ptr<const Doc> builtOf(const std::string& key) const;

  const Clock::duration window_;
  const Bounds bounds_;
  const std::string nonce_;  // tells this process's tombstone keys from an earlier one's
  mutable std::shared_mutex mu_;
  mutable std::mutex build_mu_;
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, pending> pending_;  // oldest first
  // coll\0id -> pending seq
  std::unordered_map<std::string, std::uint64_t> pending_by_id_;
  // coll\0field\0value -> pending seqs; coll alone -> every pending seq of it
  std::unordered_map<std::string, std::set<std::uint64_t>> pending_by_;
  holders pending_holders_;
  std::map<std::uint64_t, tombstone> tombs_;
  // coll\0id -> tombstones covering it
  std::unordered_map<std::string, std::set<std::uint64_t>> tombs_by_id_;
  // coll alone, coll\0field\0value, coll\0field\1 (held as something else) -> tombstones
  std::unordered_map<std::string, bucket> buckets_;
  holders tomb_holders_;
  std::unordered_map<std::string, std::vector<std::vector<std::string>>> unique_;
  std::vector<std::string> forgotten_;
  std::atomic<std::size_t> pending_n_{0};
  std::atomic<std::size_t> tombs_n_{0};
  std::atomic<std::size_t> walked_{0};
};

}  // namespace kuvo::storage
