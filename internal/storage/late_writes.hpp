#pragma once

// An insert whose reply never came may still be carried out later (a write held on its way), and
// so land after a delete told done removed what it wrote: a create answered unknown, sent again
// and deleted, comes back when its first copy lands; a message lands under a conversation whose
// delete was told done. LateWrites follows such inserts by collection and id for as long as they
// may still land. A delete told done that one of them may match leaves a tombstone: reads of the
// collection leave out what it covers, and its removal is sent again (Due) until the insert can
// no longer land, so a late copy is taken out within moments and never served meanwhile. An
// insert of the same id sent after the delete stands: the tombstone no longer covers that id.
// Thread-safe; its lock is a leaf. Free of the driver's headers, as readback.hpp is.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/storage/bson.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::storage {

class LateWrites {
 public:
  using Clock = std::chrono::steady_clock;

  // window: how long after its caller gave up on it an insert may still land.
  explicit LateWrites(Clock::duration window,
                      std::size_t max_inserts = limits::kLateInsertsTotal,
                      std::size_t max_deletes = limits::kLateDeletesTotal)
      : window_(window), max_inserts_(max_inserts), max_deletes_(max_deletes) {}
  LateWrites(const LateWrites&) = delete;
  LateWrites& operator=(const LateWrites&) = delete;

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
  // record it removed. True when an insert that may still land may match it, or hold the same
  // unique values as `removed`: a tombstone now covers that insert's id.
  bool Deleted(const std::string& coll, const Doc& filter, const View* removed = nullptr);
  // What a read of coll must leave out ({"$nor": [...]}), or nothing while no tombstone lies
  // there.
  std::optional<Doc> Hidden(const std::string& coll) const;

  // A removal to send again: what to delete from which collection.
  struct Sweep {
    std::uint64_t tomb = 0;
    std::string coll;
    Doc filter;
    Clock::time_point at{};  // when it was handed out: it is sent after this
  };
  // The removals of every tombstone, to be sent now.
  std::vector<Sweep> Due() const;
  // How the removal `s` went: a tombstone whose inserts can no longer land goes once a removal
  // sent after that time succeeded, or a window later whatever became of it. True when it went
  // without such a removal succeeding.
  bool Swept(const Sweep& s, bool ok);
  // Whether any tombstone lies.
  bool Any() const;
  // How many inserts are followed, and tombstones lie.
  std::pair<std::size_t, std::size_t> Size() const;

 private:
  // One insert's document as far as a delete's filter may ask for it: its short top-level
  // strings, and the names of its other fields.
  struct pending {
    std::uint64_t seq = 0;
    Clock::time_point landsBy{};
    std::map<std::string, std::string> strings;
    std::vector<std::string> others;
  };
  struct tombstone {
    std::string coll;
    Doc filter;                    // the delete's own, or the record's unique values
    std::vector<std::string> ids;  // the inserts it covers
    Clock::time_point until{};     // when the last of them can no longer land
  };
  // With mu_ held.
  static bool mayMatch(const View& filter, const std::string& id, const pending& p);
  // The unique values of `removed` that p holds too, as a filter ({"$or": [...]}); nothing when
  // it holds none of them.
  std::optional<Doc> sameUnique(const std::string& coll, const View& removed,
                                const pending& p) const;
  static Doc removal(const tombstone& t);
  // How many inserts and tombstones there are, kept with mu_ held: every read of the database
  // asks Hidden, which must cost nothing while nothing lies.
  void counted();

  const Clock::duration window_;
  const std::size_t max_inserts_;
  const std::size_t max_deletes_;
  mutable std::mutex mu_;
  std::uint64_t next_seq_ = 0;
  // collection -> id -> the insert that may still land
  std::map<std::string, std::map<std::string, pending>> pending_;
  std::map<std::uint64_t, std::pair<std::string, std::string>> by_seq_;  // oldest first
  std::map<std::uint64_t, tombstone> tombs_;                             // oldest first
  std::map<std::string, std::vector<std::vector<std::string>>> unique_;  // by collection
  std::atomic<std::size_t> pending_n_{0};
  std::atomic<std::size_t> tombs_n_{0};
};

}  // namespace kuvo::storage
