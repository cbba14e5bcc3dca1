/*
 * Chooses the entry to give way from two views that Add and Remove keep in step: each account's
 * entries by age, and the accounts ordered by how many they hold.
 */
#include "pkg/limits/holders.hpp"

namespace kuvo::limits {

std::optional<std::uint64_t> Holders::GivesWay(const std::string& account) const {
  if (auto mine = by_account_.find(account);
      mine != by_account_.end() && mine->second.size() >= per_account_) {
    return *mine->second.begin();
  }
  // With nothing held there is no last account to read, even when the total is 0.
  if (held_ == 0 || held_ < total_) return std::nullopt;
  return *by_account_.at(counts_.rbegin()->second).begin();
}

void Holders::Add(const std::string& account, std::uint64_t seq) {
  std::set<std::uint64_t>& seqs = by_account_[account];
  // The count is part of the key, so the old pair must go before the size changes; for a new
  // account there is none to erase.
  counts_.erase({seqs.size(), account});
  if (seqs.insert(seq).second) ++held_;
  counts_.insert({seqs.size(), account});
}

void Holders::Remove(const std::string& account, std::uint64_t seq) {
  auto mine = by_account_.find(account);
  if (mine == by_account_.end() || !mine->second.contains(seq)) return;
  counts_.erase({mine->second.size(), account});
  mine->second.erase(seq);
  --held_;
  if (mine->second.empty()) {
    by_account_.erase(mine);
  } else {
    counts_.insert({mine->second.size(), account});
  }
}

std::size_t Holders::Held(const std::string& account) const {
  auto mine = by_account_.find(account);
  return mine == by_account_.end() ? 0 : mine->second.size();
}

}  // namespace kuvo::limits
