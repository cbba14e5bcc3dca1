/*
 * Follows inserts left without a reply and the deletes that may have missed them, in two lists
 * numbered from one counter and guarded by one lock. MayLand adds to the first list; Deleted looks
 * there for inserts its filter could match and lays tombstones in the second. Hidden turns
 * tombstones into conditions for reads, while Due and Swept pace the repeated removals and decide
 * when a tombstone goes. Before an insert goes out, Uncovering must be asked ahead of Sending,
 * since Sending takes the ids away that Uncovering reports on. The atomic counts let calls with
 * nothing to look at return without taking the lock.
 */
#include "internal/storage/late_writes.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string_view>

namespace kuvo::storage {

namespace {

// A top-level string longer than this is not kept: a filter asking for it may match.
constexpr std::size_t kKeptString = 256;

// The fields that name the account a record belongs to, or its parent record, in the order an
// insert's holder is taken from them.
constexpr std::string_view kOwnerFields[] = {"userId", "fromUserId", "conversationId",
                                             "documentId", "workflowId"};
// The fields inserts and tombstones are indexed by, besides the id and the unique values: those
// that reads and deletes name an account or parent by.
constexpr std::string_view kNameFields[] = {"userId",     "fromUserId", "toUserId",
                                            "conversationId", "documentId", "workflowId"};

bool nameField(std::string_view f) {
  return std::find(std::begin(kNameFields), std::end(kNameFields), f) != std::end(kNameFields);
}

// The view points into the document's own bytes, so it must not outlive the document. Callers
// check first that the iterator stands on a string.
std::string_view iterString(bson_iter_t* it) {
  std::uint32_t n = 0;
  const char* s = bson_iter_utf8(it, &n);
  return {s, n};
}

// A document without a string "_id" gives nothing, and the callers then skip it: such an insert is
// neither followed nor taken out of a tombstone.
std::optional<std::string> idOf(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  return std::string(iterString(&it));
}

// The zero byte keeps neighbouring parts apart: "ab" with "c" and "a" with "bc" would otherwise
// give the same key.
std::string join(std::string_view a, std::string_view b) {
  std::string k(a);
  k.push_back('\0');
  k.append(b);
  return k;
}

std::string join(std::string_view a, std::string_view b, std::string_view c) {
  return join(join(a, b), c);
}

// The bucket of tombstones whose inserts hold `field` as something other than a short string.
std::string unknownKey(std::string_view coll, std::string_view field) {
  // The byte after the field is 1 here and 0 in a key that carries a value, so this bucket cannot
  // be mistaken for that of a value, not even an empty one.
  std::string k = join(coll, field);
  k.push_back('\1');
  return k;
}

// The plain strings a filter asks of top-level fields, those of the documents of its "$and"
// included: every record it matches holds them.
void plainStrings(const bson_t* filter, std::map<std::string, std::string>& out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, filter)) return;
  while (bson_iter_next(&it)) {
    const std::string_view key = bson_iter_key(&it);
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      // A dotted key asks for something inside another field, and a "$" key is an operator;
      // neither is a top-level value the indexes could look up.
      if (key.find('.') == std::string_view::npos && !key.starts_with('$')) {
        // When a field is asked for twice, the first value stays. That is enough to narrow a
        // search, as a match has to meet both conditions.
        out.emplace(std::string(key), std::string(iterString(&it)));
      }
      continue;
    }
    // The parts of "$and" must hold together, so each may narrow the search. The branches of an
    // "$or" need not hold, so they are left unread.
    if (key == "$and" && BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_t arr;
      if (!bson_iter_recurse(&it, &arr)) continue;
      while (bson_iter_next(&arr)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&arr)) continue;
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_document(&arr, &len, &data);
        bson_t sub;
        // The sub-document borrows the filter's bytes without a copy; the strings are copied into
        // the map before it goes out of scope. The recursion takes in an "$and" nested in another.
        if (bson_init_static(&sub, data, len)) plainStrings(&sub, out);
      }
    }
  }
}

// Joins two 32-bit random draws into 64 bits and mixes in the wall clock. The buffer holds the 16
// hex digits and the closing zero.
std::string newNonce() {
  std::random_device rd;
  std::uint64_t n = (std::uint64_t{rd()} << 32) ^ rd() ^
                    static_cast<std::uint64_t>(
                        std::chrono::system_clock::now().time_since_epoch().count());
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return buf;
}

// A steady time as the wall clock shows it, and back: a tombstone kept with the records outlives
// the process whose steady clock it was read by.
timefmt::Time toWall(LateWrites::Clock::time_point t) {
  // Carries over the distance from now, not the clock reading itself: a time 90 s ahead on the
  // steady clock becomes the wall time 90 s from now.
  const auto now = LateWrites::Clock::now();
  return timefmt::Time(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch() + (t - now)));
}

// A wall time already past gives a steady time before now, so a tombstone restored after its limit
// still reads as past it.
LateWrites::Clock::time_point fromWall(timefmt::Time t) {
  const auto since = t.time_since_epoch() -
                     std::chrono::duration_cast<timefmt::Time::duration>(
                         std::chrono::system_clock::now().time_since_epoch());
  return LateWrites::Clock::now() +
         std::chrono::duration_cast<LateWrites::Clock::duration>(since);
}

const LateWrites::Clock::duration kFirstPause =
    std::chrono::milliseconds(limits::kLateSweepFirstPauseMs);
const LateWrites::Clock::duration kPauseMax =
    std::chrono::milliseconds(limits::kLateSweepPauseMaxMs);

}  // namespace

LateWrites::LateWrites(Clock::duration window, Bounds bounds)
    : window_(window), bounds_(bounds), nonce_(newNonce()) {}

// The holder's old entry in by_size must go before its set changes, because it is found by the old
// count and the old oldest number. A number added twice is counted once.
void LateWrites::holders::add(const std::string& owner, std::uint64_t seq) {
  auto& mine = of[owner];
  if (!mine.empty()) by_size.erase({mine.size(), ~*mine.begin(), owner});
  if (mine.insert(seq).second) ++n;
  // The complement turns the order round: of two holders with equal counts whose oldest are 3 and
  // 7, ~3 is the larger, so the holder of 3 sorts last and gives way first.
  by_size.emplace(mine.size(), ~*mine.begin(), owner);
}

// A number the owner does not hold changes nothing, which keeps n equal to the entries held. An
// owner left with none is removed whole, as an empty set has no oldest entry to sort by.
void LateWrites::holders::remove(const std::string& owner, std::uint64_t seq) {
  auto it = of.find(owner);
  if (it == of.end() || !it->second.contains(seq)) return;
  by_size.erase({it->second.size(), ~*it->second.begin(), owner});
  it->second.erase(seq);
  --n;
  if (it->second.empty()) {
    of.erase(it);
  } else {
    by_size.emplace(it->second.size(), ~*it->second.begin(), owner);
  }
}

// Needs at least one entry. bound asks for it only while n is above the total, so there is one.
std::uint64_t LateWrites::holders::evictee() const {
  return ~std::get<1>(*std::prev(by_size.end()));
}

// Must run before the lock is let go by whatever changed either list; dropPending, dropExpired,
// addTomb and dropTomb leave it to their callers. A count left at 0 would make Hidden or Deleted
// skip entries that exist.
void LateWrites::counted() {
  pending_n_.store(pending_.size(), std::memory_order_release);
  tombs_n_.store(tombs_.size(), std::memory_order_release);
}

// The answer for a field can turn from false to true through Unique, but not back, so dropPending
// finds the keys an insert was filed under.
bool LateWrites::indexed(const std::string& coll, const std::string& field) const {
  if (nameField(field)) return true;
  auto sets = unique_.find(coll);
  if (sets == unique_.end()) return false;
  for (const auto& fields : sets->second) {
    if (std::find(fields.begin(), fields.end(), field) != fields.end()) return true;
  }
  return false;
}

// Takes the insert out of both indexes and its holder's share. A number already gone is ignored.
void LateWrites::dropPending(std::uint64_t seq) {
  auto it = pending_.find(seq);
  if (it == pending_.end()) return;
  const pending& p = it->second;
  pending_by_id_.erase(join(p.coll, p.id));
  auto unindex = [&](const std::string& key) {
    auto b = pending_by_.find(key);
    if (b == pending_by_.end()) return;
    b->second.erase(seq);
    if (b->second.empty()) pending_by_.erase(b);
  };
  unindex(p.coll);
  for (const auto& [field, value] : p.strings) {
    if (indexed(p.coll, field)) unindex(join(p.coll, field, value));
  }
  pending_holders_.remove(p.owner, seq);
  // Last, because the steps above read the insert through a reference into this map.
  pending_.erase(it);
}

void LateWrites::dropExpired(Clock::time_point now) {
  // Every insert is given the same window, so the oldest are the first to expire.
  while (!pending_.empty() && pending_.begin()->second.landsBy <= now) {
    dropPending(pending_.begin()->first);
  }
}

std::vector<LateWrites::Uncovered> LateWrites::Uncovering(const std::string& coll,
                                                           const std::vector<View>& docs) const {
  if (tombs_n_.load(std::memory_order_acquire) == 0) return {};
  std::shared_lock lock(mu_);
  std::map<std::uint64_t, std::vector<std::string>> left;  // tombstone -> ids it keeps
  for (const View& d : docs) {
    const auto id = idOf(d.Get());
    if (!id) continue;
    auto covering = tombs_by_id_.find(join(coll, *id));
    if (covering == tombs_by_id_.end()) continue;
    for (std::uint64_t seq : covering->second) {
      // The first document to meet a tombstone copies its ids; later ones take theirs out of the
      // same copy. With ids a, b, c and documents a and c, one answer comes back, holding b.
      auto [it, fresh] = left.try_emplace(seq);
      if (fresh) it->second = tombs_.at(seq).ids;
      std::erase(it->second, *id);
    }
  }
  std::vector<Uncovered> out;
  for (auto& [seq, ids] : left) out.push_back(Uncovered{tombs_.at(seq).key, std::move(ids)});
  return out;
}

void LateWrites::Sending(const std::string& coll, const std::vector<View>& docs) {
  if (tombs_n_.load(std::memory_order_acquire) == 0) return;
  std::unique_lock lock(mu_);
  for (const View& d : docs) {
    const auto id = idOf(d.Get());
    if (!id) continue;
    auto covering = tombs_by_id_.find(join(coll, *id));
    if (covering == tombs_by_id_.end()) continue;
    // A copy, because indexTomb takes numbers out of this very set and may erase it while the loop
    // runs.
    const std::set<std::uint64_t> seqs = covering->second;
    for (std::uint64_t seq : seqs) {
      tombstone& t = tombs_.at(seq);
      // Unindexed while the list still holds the id; after the erase below, the id's entry in
      // tombs_by_id_ would no longer be found and would stay behind.
      indexTomb(seq, t, /*add=*/false);
      std::erase(t.ids, *id);
      if (t.ids.empty()) {
        // Its record is removed by whoever sends the insert (Uncovering).
        tomb_holders_.remove(t.owner, seq);
        tombs_.erase(seq);
        continue;
      }
      // The removal lists the ids it may delete. Left as it was, the next sweep would delete the
      // record now being inserted.
      rebuild(t);
      indexTomb(seq, t, /*add=*/true);
    }
  }
  counted();
}

void LateWrites::MayLand(const std::string& coll, const std::vector<View>& docs) {
  std::unique_lock lock(mu_);
  // Read with the lock held, so that the numbers and the landing limits rise together; dropExpired
  // stops at the first insert still in its window and relies on this.
  const Clock::time_point now = Clock::now();
  dropExpired(now);
  const Clock::time_point by = now + window_;
  for (const View& v : docs) {
    const bson_t* d = v.Get();
    const auto id = idOf(d);
    if (!id) continue;
    pending p;
    p.coll = coll;
    p.id = *id;
    p.landsBy = by;
    bson_iter_t it;
    if (bson_iter_init(&it, d)) {
      while (bson_iter_next(&it)) {
        const std::string key = bson_iter_key(&it);
        // A string of up to 256 bytes is kept with its value. A longer one, like a value of
        // another type, leaves just its field name, which mayMatch takes as a possible match.
        if (BSON_ITER_HOLDS_UTF8(&it) && bson_iter_utf8_len_unsafe(&it) <= kKeptString) {
          p.strings.emplace(key, iterString(&it));
        } else {
          p.others.push_back(key);
        }
      }
    }
    // A document with userId "u1" and conversationId "c1" is held by its userId. One with none of
    // these fields keeps an empty owner, so such inserts share a single holder and its bound.
    for (std::string_view f : kOwnerFields) {
      if (auto s = p.strings.find(std::string(f)); s != p.strings.end()) {
        p.owner = join(f, s->second);
        break;
      }
    }
    // An id sent again starts a new window in place of the old entry. The old one has to go first:
    // dropPending erases by collection and id, and would take the new entry's mapping with it.
    if (auto old = pending_by_id_.find(join(coll, *id)); old != pending_by_id_.end()) {
      dropPending(old->second);
    }
    const std::uint64_t seq = next_seq_++;
    pending_by_id_[join(coll, *id)] = seq;
    pending_by_[coll].insert(seq);
    for (const auto& [field, value] : p.strings) {
      if (indexed(coll, field)) pending_by_[join(coll, field, value)].insert(seq);
    }
    pending_holders_.add(p.owner, seq);
    const std::string owner = p.owner;
    pending_.emplace(seq, std::move(p));
    // Runs after the insert is in the map and its indexes, since the drop looks it up there. An
    // insert dropped here is no longer followed, so a later delete lays nothing for it.
    pending_holders_.bound(owner, bounds_.inserts_per_account, bounds_.inserts_total,
                           [&](std::uint64_t gone) { dropPending(gone); });
  }
  counted();
}

// Answers false only when the insert surely cannot match. For a filter asking userId "u1", an
// insert holding "u2" or no userId is ruled out, while one whose userId is too long or not a
// string stays possible. An "$and" is not opened here; its conditions are still in the removal's
// filter.
bool LateWrites::mayMatch(const View& filter, const std::string& id, const pending& p) {
  bson_iter_t it;
  if (!bson_iter_init(&it, filter.Get())) return true;
  while (bson_iter_next(&it)) {
    // Only a plain string asked of a field can rule the insert out; operators and other values
    // are left to the database, which the removal's filter asks.
    if (!BSON_ITER_HOLDS_UTF8(&it)) continue;
    const std::string key = bson_iter_key(&it);
    if (key.find('.') != std::string::npos) continue;  // a field inside another: not kept
    const std::string_view want = iterString(&it);
    // Compared with the id kept beside the strings, which is whole whatever its length.
    if (key == "_id") {
      if (want != id) return false;
      continue;
    }
    if (auto s = p.strings.find(key); s != p.strings.end()) {
      if (s->second != want) return false;
      continue;
    }
    if (std::find(p.others.begin(), p.others.end(), key) == p.others.end()) return false;
  }
  return true;
}

// The order of the fields matters to Deleted, which looks candidates up by the first one. The same
// list given again changes nothing.
void LateWrites::Unique(const std::string& coll, std::vector<std::string> fields) {
  std::unique_lock lock(mu_);
  auto& sets = unique_[coll];
  if (std::find(sets.begin(), sets.end(), fields) != sets.end()) return;
  sets.push_back(std::move(fields));
  // Inserts followed before are indexed by the new fields too.
  for (const auto& [seq, p] : pending_) {
    if (p.coll != coll) continue;
    for (const auto& [field, value] : p.strings) {
      if (indexed(coll, field)) pending_by_[join(coll, field, value)].insert(seq);
    }
  }
}

// Gives an "$or" with one group for each unique set whose values are equal, as strings, in both
// records. If the set is userId and name, and both hold "u1" and "n", the group is {userId: "u1",
// name: "n"}.
std::optional<Doc> LateWrites::sameUnique(const std::string& coll, const View& removed,
                                          const pending& p) const {
  auto sets = unique_.find(coll);
  if (sets == unique_.end()) return std::nullopt;
  Doc any = Doc::Array();
  bool some = false;
  for (const auto& fields : sets->second) {
    Doc same;
    // An empty set must not count: its group would be an empty document, which matches any record.
    bool all = !fields.empty();
    for (const std::string& f : fields) {
      bson_iter_t it;
      auto held = p.strings.find(f);
      if (!bson_iter_init_find(&it, removed.Get(), f.c_str()) || !BSON_ITER_HOLDS_UTF8(&it) ||
          held == p.strings.end() || held->second != iterString(&it)) {
        all = false;
        break;
      }
      same.Str(f, held->second);
    }
    if (!all) continue;
    any.Push(same);
    some = true;
  }
  // MongoDB refuses an empty "$or", so no match is told by returning nothing.
  if (!some) return std::nullopt;
  Doc out;
  out.Arr("$or", any);
  return out;
}

// Joins the filter and the id list under "$and", so that a filter with an "_id" of its own keeps
// it. The ids hold the removal to the late inserts; the filter alone could also take records
// created after the delete.
void LateWrites::rebuild(tombstone& t) {
  Doc only;
  only.Sub("_id", std::move(Doc().Strs("$in", t.ids)));
  Doc both;
  both.Arr("$and", std::move(Doc::Array().Push(t.filter).Push(only)));
  t.removal = std::move(both);
}

// Files a tombstone under its keys, or takes it out again. Taking out works from the lists in t,
// so they must be the same as when it was filed.
void LateWrites::indexTomb(std::uint64_t seq, const tombstone& t, bool add) {
  auto touch = [&](const std::string& key) {
    if (add) {
      auto& b = buckets_[key];
      b.tombs.insert(seq);
      std::lock_guard built(build_mu_);
      // Throws away the filter built for the old set; builtOf makes a new one at the next read.
      // Reads that already hold the old one keep it through their shared pointer.
      b.built.reset();
      return;
    }
    auto b = buckets_.find(key);
    if (b == buckets_.end()) return;
    b->second.tombs.erase(seq);
    if (b->second.tombs.empty()) {
      // An empty bucket has to go: builtOf would make an empty "$nor" of it, which MongoDB
      // refuses.
      buckets_.erase(b);
      return;
    }
    std::lock_guard built(build_mu_);
    b->second.built.reset();
  };
  touch(t.coll);
  // An insert that lacks a name field adds nothing to that field's buckets, and needs nothing
  // there: it cannot match a read asking for a string in it.
  for (const auto& [field, values] : t.names) {
    for (const std::string& v : values) touch(join(t.coll, field, v));
  }
  for (const std::string& field : t.unknown) touch(unknownKey(t.coll, field));
  for (const std::string& id : t.ids) {
    const std::string key = join(t.coll, id);
    if (add) {
      tombs_by_id_[key].insert(seq);
      continue;
    }
    auto b = tombs_by_id_.find(key);
    if (b == tombs_by_id_.end()) continue;
    b->second.erase(seq);
    if (b->second.empty()) tombs_by_id_.erase(b);
  }
}

// Both callers set `next` to the present, so the first removal is due at once; the pause set here
// applies after it.
void LateWrites::addTomb(std::uint64_t seq, tombstone t) {
  t.pace = kFirstPause;
  rebuild(t);
  indexTomb(seq, t, /*add=*/true);
  tomb_holders_.add(t.owner, seq);
  const std::string owner = t.owner;
  tombs_.emplace(seq, std::move(t));
  tomb_holders_.bound(owner, bounds_.deletes_per_account, bounds_.deletes_total,
                      [&](std::uint64_t gone) { dropTomb(gone); });
}

void LateWrites::dropTomb(std::uint64_t seq) {
  auto it = tombs_.find(seq);
  if (it == tombs_.end()) return;
  indexTomb(seq, it->second, /*add=*/false);
  tomb_holders_.remove(it->second.owner, seq);
  // The copy among the records outlives this entry, so its key is queued for Forgotten to hand
  // out.
  if (!it->second.key.empty()) forgotten_.push_back(it->second.key);
  tombs_.erase(it);
}

// Gathers candidates through the indexes, sorts them with mayMatch and sameUnique, and lays up to
// two tombstones. The inserts stay followed, so a later delete can find them again.
std::vector<std::uint64_t> LateWrites::Deleted(const std::string& coll, const Doc& filter,
                                               const View* removed) {
  if (pending_n_.load(std::memory_order_acquire) == 0) return {};
  std::unique_lock lock(mu_);
  const Clock::time_point now = Clock::now();
  dropExpired(now);
  // The inserts the delete could match: those of the id it names, or of the value it asks of
  // a field they are indexed by (the fewest), or else every one of the collection; and those
  // holding the removed record's unique values.
  std::map<std::string, std::string> asked;
  plainStrings(filter.Get(), asked);
  std::set<std::uint64_t> candidates;
  if (auto id = asked.find("_id"); id != asked.end()) {
    if (auto p = pending_by_id_.find(join(coll, id->second)); p != pending_by_id_.end()) {
      candidates.insert(p->second);
    }
  } else {
    const std::set<std::uint64_t>* fewest = nullptr;
    bool narrowed = false;
    for (const auto& [field, value] : asked) {
      if (!indexed(coll, field)) continue;
      narrowed = true;
      auto b = pending_by_.find(join(coll, field, value));
      // No followed insert is filed under this value, so the filter's other fields need no look.
      // `narrowed` stays true, which stops the fall back to the whole collection.
      if (b == pending_by_.end()) {
        fewest = nullptr;
        break;
      }
      if (fewest == nullptr || b->second.size() < fewest->size()) fewest = &b->second;
    }
    if (!narrowed) {
      if (auto all = pending_by_.find(coll); all != pending_by_.end()) fewest = &all->second;
    }
    if (fewest != nullptr) candidates = *fewest;
  }
  if (removed != nullptr) {
    if (auto sets = unique_.find(coll); sets != unique_.end()) {
      // Looks up by the first field of each set alone; sameUnique compares the remaining fields
      // for each candidate found.
      for (const auto& fields : sets->second) {
        bson_iter_t it;
        if (fields.empty() || !bson_iter_init_find(&it, removed->Get(), fields[0].c_str()) ||
            !BSON_ITER_HOLDS_UTF8(&it)) {
          continue;
        }
        if (auto b = pending_by_.find(join(coll, fields[0], iterString(&it)));
            b != pending_by_.end()) {
          candidates.insert(b->second.begin(), b->second.end());
        }
      }
    }
  }
  walked_.fetch_add(candidates.size(), std::memory_order_relaxed);

  // Inserts the delete's own filter may take out, and those of the same record under another id,
  // each group under a tombstone of its own.
  tombstone by_filter, by_unique;
  by_filter.coll = by_unique.coll = coll;
  by_filter.filter = filter;
  Doc unique_any = Doc::Array();
  for (std::uint64_t seq : candidates) {
    const pending& p = pending_.at(seq);
    tombstone* t = nullptr;
    if (mayMatch(filter.Read(), p.id, p)) {
      // The delete's own filter is tried first. A copy that only shares unique values would not be
      // matched by that filter, so it goes under the other tombstone, whose filter asks for those
      // values.
      t = &by_filter;
    } else if (removed) {
      if (auto same = sameUnique(coll, *removed, p)) {
        unique_any.Push(*same);
        t = &by_unique;
      }
    }
    if (!t) continue;
    // One tombstone counts against one holder, that of the first insert it covers, however many
    // ids it lists.
    if (t->ids.empty()) t->owner = p.owner;
    t->ids.push_back(p.id);
    // The latest limit counts: for inserts that may land until 10 s and 25 s, the tombstone's
    // limit is 25 s.
    t->until = std::max(t->until, p.landsBy);
    for (const auto& [field, value] : p.strings) {
      if (nameField(field)) t->names[field].insert(value);
    }
    for (const std::string& field : p.others) {
      if (nameField(field)) t->unknown.insert(field);
    }
  }
  std::vector<std::uint64_t> laid;
  for (tombstone* t : {&by_filter, &by_unique}) {
    if (t->ids.empty()) continue;
    if (t == &by_unique) t->filter.Arr("$or", unique_any);
    const std::uint64_t seq = next_seq_++;
    t->key = nonce_ + "-" + std::to_string(seq);
    t->next = now;
    addTomb(seq, std::move(*t));
    // addTomb may already have dropped it to keep a bound, as with a bound of 0, so it is reported
    // only if it is still there.
    if (tombs_.contains(seq)) laid.push_back(seq);
  }
  counted();
  return laid;
}

// Leaves out the pace, the next due time and the joined removal, which Restore sets or builds
// anew.
std::optional<std::pair<std::string, Doc>> LateWrites::Record(std::uint64_t tomb) const {
  std::shared_lock lock(mu_);
  auto it = tombs_.find(tomb);
  if (it == tombs_.end()) return std::nullopt;
  const tombstone& t = it->second;
  Doc names;
  for (const auto& [field, values] : t.names) {
    names.Strs(field, std::vector<std::string>(values.begin(), values.end()));
  }
  Doc d;
  d.Str("_id", t.key)
      .Str("coll", t.coll)
      .Str("owner", t.owner)
      .Sub("filter", t.filter)
      .Strs("ids", t.ids)
      .Sub("names", names)
      .Strs("unknown", std::vector<std::string>(t.unknown.begin(), t.unknown.end()))
      .Time("until", toWall(t.until))
      // Past this the database may drop the record on its own, should the removal of it fail.
      .Time("expiresAt", toWall(t.until + window_));
  return std::pair(t.key, std::move(d));
}

bool LateWrites::Restore(const View& record) {
  tombstone t;
  t.key = record.Str("_id");
  t.coll = record.Str("coll");
  t.owner = record.Str("owner");
  t.ids = record.Strs("ids");
  auto filter = record.SubDoc("filter");
  // Without a key, a collection, ids and a filter no removal could be built or its record found
  // again. Missing names or unknown fields are accepted.
  if (t.key.empty() || t.coll.empty() || t.ids.empty() || !filter) return false;
  t.filter = std::move(*filter);
  if (auto names = record.SubDoc("names")) {
    bson_iter_t it;
    if (bson_iter_init(&it, names->Get())) {
      while (bson_iter_next(&it)) {
        const std::string field = bson_iter_key(&it);
        for (std::string& v : names->Read().Strs(field)) t.names[field].insert(std::move(v));
      }
    }
  }
  for (std::string& f : record.Strs("unknown")) t.unknown.insert(std::move(f));
  t.until = fromWall(record.Time("until"));
  std::unique_lock lock(mu_);
  // A record read twice is known by its key and counts as restored, without a second tombstone.
  for (const auto& [seq, other] : tombs_) {
    if (other.key == t.key) return true;
  }
  t.next = Clock::now();
  const std::uint64_t seq = next_seq_++;
  addTomb(seq, std::move(t));
  counted();
  return true;
}

std::vector<std::string> LateWrites::Forgotten() {
  std::unique_lock lock(mu_);
  return std::exchange(forgotten_, {});
}

// Reads share mu_, so two may want the same bucket at once; build_mu_ lets one build the filter
// and the other wait and reuse it. No bucket gives a null pointer.
std::shared_ptr<const Doc> LateWrites::builtOf(const std::string& key) const {
  auto b = buckets_.find(key);
  if (b == buckets_.end()) return nullptr;
  std::lock_guard built(build_mu_);
  if (!b->second.built) {
    Doc any = Doc::Array();
    for (std::uint64_t seq : b->second.tombs) any.Push(tombs_.at(seq).removal);
    auto nor = std::make_shared<Doc>();
    nor->Arr("$nor", any);
    b->second.built = std::move(nor);
  }
  return b->second.built;
}

std::vector<std::shared_ptr<const Doc>> LateWrites::Hidden(const std::string& coll,
                                                           const Doc& filter) const {
  if (tombs_n_.load(std::memory_order_acquire) == 0) return {};
  std::map<std::string, std::string> asked;
  plainStrings(filter.Get(), asked);
  std::shared_lock lock(mu_);
  // A read of one id carries only the tombstones of that id, and only as far as that id goes.
  if (auto id = asked.find("_id"); id != asked.end()) {
    auto covering = tombs_by_id_.find(join(coll, id->second));
    if (covering == tombs_by_id_.end()) return {};
    Doc any = Doc::Array();
    for (std::uint64_t seq : covering->second) {
      const tombstone& t = tombs_.at(seq);
      // Asks for the one id instead of the tombstone's whole list, which keeps the read's filter
      // short.
      any.Push(Doc().Arr("$and", std::move(Doc::Array().Push(t.filter).Push(
                                     Doc().Str("_id", id->second)))));
    }
    auto nor = std::make_shared<Doc>();
    nor->Arr("$nor", any);
    return {std::move(nor)};
  }
  // A read of an account's or a parent's records carries the tombstones of that account or
  // parent, and those that do not tell (the fewest of these, when it names several).
  std::optional<std::pair<std::string, std::string>> narrowest;
  std::size_t fewest = 0;
  for (const auto& [field, value] : asked) {
    if (!nameField(field)) continue;
    const std::string named = join(coll, field, value), unknown = unknownKey(coll, field);
    std::size_t n = 0;
    if (auto b = buckets_.find(named); b != buckets_.end()) n += b->second.tombs.size();
    if (auto b = buckets_.find(unknown); b != buckets_.end()) n += b->second.tombs.size();
    // A match holds each of the values asked for, so any one of the fields will do. With 5
    // tombstones for a conversationId, and 2 known plus 1 unknown for a userId, the userId is
    // taken, at 3.
    if (!narrowest || n < fewest) {
      narrowest = std::pair(named, unknown);
      fewest = n;
    }
  }
  std::vector<std::shared_ptr<const Doc>> out;
  // No account or parent is named, so any tombstone of the collection may matter.
  if (!narrowest) {
    if (auto all = builtOf(coll)) out.push_back(std::move(all));
    return out;
  }
  for (const std::string& key : {narrowest->first, narrowest->second}) {
    if (auto b = builtOf(key)) out.push_back(std::move(b));
  }
  return out;
}

std::vector<LateWrites::Sweep> LateWrites::Due() {
  std::unique_lock lock(mu_);
  std::vector<Sweep> out;
  const Clock::time_point now = Clock::now();
  for (auto& [seq, t] : tombs_) {
    if (t.next > now) continue;
    // The filter is copied, so the removal can be sent without the lock.
    out.push_back(Sweep{seq, t.coll, t.removal, now});
    // The present pause is used before it is doubled. With a first pause of p, and calls made on
    // time, removals fall at 0, p, 3p and 7p, until the pause reaches its limit. The next one is
    // set whether or not this one succeeds.
    t.next = now + t.pace;
    t.pace = std::min<Clock::duration>(t.pace * 2, kPauseMax);
  }
  return out;
}

// The time may lie in the past when a removal is overdue.
std::optional<LateWrites::Clock::time_point> LateWrites::NextDue() const {
  std::shared_lock lock(mu_);
  std::optional<Clock::time_point> first;
  for (const auto& [seq, t] : tombs_) {
    if (!first || t.next < *first) first = t.next;
  }
  return first;
}

bool LateWrites::Swept(const Sweep& s, bool ok) {
  std::unique_lock lock(mu_);
  auto it = tombs_.find(s.tomb);
  if (it == tombs_.end()) return false;
  // The time of handing out is compared, not that of the answer. With a limit of 100 s, a removal
  // handed out at 95 s may have run before a copy landed at 98 s, so its success does not end the
  // tombstone; one handed out at 101 s does.
  if (ok && s.at >= it->second.until) {
    dropTomb(s.tomb);
    counted();
    return false;
  }
  // With that limit and a window of 60 s, failing removals end the tombstone at 160 s.
  if (Clock::now() < it->second.until + window_) return false;
  dropTomb(s.tomb);
  counted();
  return true;
}

bool LateWrites::Any() const { return tombs_n_.load(std::memory_order_acquire) > 0; }

std::pair<std::size_t, std::size_t> LateWrites::Size() const {
  std::shared_lock lock(mu_);
  return {pending_.size(), tombs_.size()};
}

}  // namespace kuvo::storage
