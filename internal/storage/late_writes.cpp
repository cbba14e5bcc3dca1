#include "internal/storage/late_writes.hpp"

#include <algorithm>
#include <string_view>

namespace kuvo::storage {

namespace {

// A top-level string longer than this is not kept: a filter asking for it may match.
constexpr std::size_t kKeptString = 256;

std::string_view iterString(bson_iter_t* it) {
  std::uint32_t n = 0;
  const char* s = bson_iter_utf8(it, &n);
  return {s, n};
}

std::optional<std::string> idOf(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  return std::string(iterString(&it));
}

}  // namespace

void LateWrites::counted() {
  pending_n_.store(by_seq_.size(), std::memory_order_release);
  tombs_n_.store(tombs_.size(), std::memory_order_release);
}

void LateWrites::Sending(const std::string& coll, const std::vector<View>& docs) {
  if (tombs_n_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(mu_);
  for (const View& d : docs) {
    const auto id = idOf(d.Get());
    if (!id) continue;
    for (auto it = tombs_.begin(); it != tombs_.end();) {
      auto& ids = it->second.ids;
      if (it->second.coll == coll) ids.erase(std::remove(ids.begin(), ids.end(), *id), ids.end());
      it = ids.empty() ? tombs_.erase(it) : std::next(it);
    }
  }
  counted();
}

void LateWrites::MayLand(const std::string& coll, const std::vector<View>& docs) {
  std::lock_guard lock(mu_);
  const Clock::time_point by = Clock::now() + window_;
  for (const View& v : docs) {
    const bson_t* d = v.Get();
    const auto id = idOf(d);
    if (!id) continue;
    pending p;
    p.seq = next_seq_++;
    p.landsBy = by;
    bson_iter_t it;
    if (bson_iter_init(&it, d)) {
      while (bson_iter_next(&it)) {
        const std::string key = bson_iter_key(&it);
        if (BSON_ITER_HOLDS_UTF8(&it) && bson_iter_utf8_len_unsafe(&it) <= kKeptString) {
          p.strings.emplace(key, iterString(&it));
        } else {
          p.others.push_back(key);
        }
      }
    }
    auto& of_coll = pending_[coll];
    if (auto old = of_coll.find(*id); old != of_coll.end()) by_seq_.erase(old->second.seq);
    by_seq_.emplace(p.seq, std::make_pair(coll, *id));
    of_coll[*id] = std::move(p);
    while (by_seq_.size() > max_inserts_) {
      auto oldest = by_seq_.begin();
      auto& in = pending_[oldest->second.first];
      in.erase(oldest->second.second);
      if (in.empty()) pending_.erase(oldest->second.first);
      by_seq_.erase(oldest);
    }
  }
  counted();
}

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

void LateWrites::Unique(const std::string& coll, std::vector<std::string> fields) {
  std::lock_guard lock(mu_);
  auto& sets = unique_[coll];
  if (std::find(sets.begin(), sets.end(), fields) == sets.end()) sets.push_back(std::move(fields));
}

std::optional<Doc> LateWrites::sameUnique(const std::string& coll, const View& removed,
                                          const pending& p) const {
  auto sets = unique_.find(coll);
  if (sets == unique_.end()) return std::nullopt;
  Doc any = Doc::Array();
  bool some = false;
  for (const auto& fields : sets->second) {
    Doc same;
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
  if (!some) return std::nullopt;
  Doc out;
  out.Arr("$or", any);
  return out;
}

bool LateWrites::Deleted(const std::string& coll, const Doc& filter, const View* removed) {
  if (pending_n_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mu_);
  auto of_coll = pending_.find(coll);
  if (of_coll == pending_.end()) return false;
  const Clock::time_point now = Clock::now();
  // Inserts the delete's own filter may take out, and those of the same record under another id,
  // each group under a tombstone of its own.
  tombstone by_filter, by_unique;
  by_filter.coll = by_unique.coll = coll;
  by_filter.filter = filter;
  Doc unique_any = Doc::Array();
  for (auto it = of_coll->second.begin(); it != of_coll->second.end();) {
    if (it->second.landsBy <= now) {
      by_seq_.erase(it->second.seq);
      it = of_coll->second.erase(it);
      continue;
    }
    tombstone* t = nullptr;
    if (mayMatch(filter.Read(), it->first, it->second)) {
      t = &by_filter;
    } else if (removed) {
      if (auto same = sameUnique(coll, *removed, it->second)) {
        unique_any.Push(*same);
        t = &by_unique;
      }
    }
    if (t) {
      t->ids.push_back(it->first);
      t->until = std::max(t->until, it->second.landsBy);
    }
    ++it;
  }
  if (of_coll->second.empty()) pending_.erase(of_coll);
  counted();
  if (by_filter.ids.empty() && by_unique.ids.empty()) return false;
  if (!by_filter.ids.empty()) tombs_.emplace(next_seq_++, std::move(by_filter));
  if (!by_unique.ids.empty()) {
    by_unique.filter.Arr("$or", unique_any);
    tombs_.emplace(next_seq_++, std::move(by_unique));
  }
  while (tombs_.size() > max_deletes_) tombs_.erase(tombs_.begin());
  counted();
  return true;
}

Doc LateWrites::removal(const tombstone& t) {
  Doc only;
  only.Sub("_id", std::move(Doc().Strs("$in", t.ids)));
  Doc both;
  both.Arr("$and", std::move(Doc::Array().Push(t.filter).Push(only)));
  return both;
}

std::optional<Doc> LateWrites::Hidden(const std::string& coll) const {
  if (tombs_n_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  Doc any = Doc::Array();
  bool some = false;
  for (const auto& [seq, t] : tombs_) {
    if (t.coll != coll) continue;
    any.Push(removal(t));
    some = true;
  }
  if (!some) return std::nullopt;
  Doc hidden;
  hidden.Arr("$nor", any);
  return hidden;
}

std::vector<LateWrites::Sweep> LateWrites::Due() const {
  std::lock_guard lock(mu_);
  std::vector<Sweep> out;
  out.reserve(tombs_.size());
  const Clock::time_point now = Clock::now();
  for (const auto& [seq, t] : tombs_) out.push_back(Sweep{seq, t.coll, removal(t), now});
  return out;
}

bool LateWrites::Swept(const Sweep& s, bool ok) {
  std::lock_guard lock(mu_);
  auto it = tombs_.find(s.tomb);
  if (it == tombs_.end()) return false;
  if (ok && s.at >= it->second.until) {
    tombs_.erase(it);
    counted();
    return false;
  }
  if (Clock::now() < it->second.until + window_) return false;
  tombs_.erase(it);
  counted();
  return true;
}

bool LateWrites::Any() const { return tombs_n_.load(std::memory_order_acquire) > 0; }

std::pair<std::size_t, std::size_t> LateWrites::Size() const {
  std::lock_guard lock(mu_);
  return {by_seq_.size(), tombs_.size()};
}

}  // namespace kuvo::storage
