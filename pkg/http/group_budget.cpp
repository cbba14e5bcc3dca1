// The shared bound on bytes that connections hold, by address group.

#include "pkg/http/detail/group_budget.hpp"

namespace kuvo::http::detail {

void GroupBudget::EraseLocked(const void* who) {
  auto it = entries_.find(who);
  if (it == entries_.end()) return;
  Group& g = *it->second.group;
  const std::size_t bytes = it->second.bytes;
  held_ -= bytes;
  // The set is ordered by the byte count, so the group must leave it under the old count before
  // that changes, and return under the new one.
  ranked_.erase({g.bytes, &g});
  g.bytes -= bytes;
  g.members.erase({bytes, who});
  if (g.members.empty()) {
    const std::string name = std::move(g.name);
    groups_.erase(name);
  } else {
    ranked_.insert({g.bytes, &g});
  }
  entries_.erase(it);
}

std::vector<std::weak_ptr<void>> GroupBudget::Hold(std::string_view group, const void* who,
                                                   const std::weak_ptr<void>& handle,
                                                   std::size_t bytes) {
  std::vector<std::weak_ptr<void>> out;
  std::lock_guard lock(mu_);
  if (bytes == 0) {
    EraseLocked(who);
    gone_.erase(who);
    return out;
  }
  // One told to give way stays uncounted, and gets its handle back on each call, until it holds 0
  // or is released.
  if (gone_.contains(who)) {
    out.push_back(handle);
    return out;
  }
  // `bytes` is the new amount, not an increase: going from 4 to 5 adds 1 to the total.
  EraseLocked(who);
  auto [at, added] = groups_.try_emplace(std::string(group));
  Group& mine = at->second;
  if (added) mine.name = at->first;
  ranked_.erase({mine.bytes, &mine});
  mine.bytes += bytes;
  mine.members.insert({bytes, who});
  ranked_.insert({mine.bytes, &mine});
  entries_[who] = Entry{&mine, bytes, handle};
  held_ += bytes;
  while (held_ > total_) {
    // `mine` holds `who` until `who` itself gives way, which ends the loop.
    Group* from = ranked_.rbegin()->second;
    // On a tie between groups the caller's own gives way. With a total of 10, groups at 6 and 5
    // make 11, so the one at 6 loses its largest member.
    if (mine.bytes >= from->bytes) from = &mine;
    const void* largest = from->members.rbegin()->second;
    if (from == &mine && from->members.rbegin()->first <= bytes) largest = who;
    out.push_back(entries_[largest].handle);
    gone_.insert(largest);
    EraseLocked(largest);
    if (largest == who) break;
  }
  return out;
}

std::size_t GroupBudget::Release(const void* who) {
  std::lock_guard lock(mu_);
  // Read before erasing, under the same lock, so the result includes the share let go: with 3 and
  // 1 held, releasing the 1 returns 4.
  const std::size_t before = held_;
  EraseLocked(who);
  gone_.erase(who);
  return before;
}

std::size_t GroupBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace kuvo::http::detail
