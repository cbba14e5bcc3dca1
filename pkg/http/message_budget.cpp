// The shared bound on WebSocket messages still arriving.

#include "pkg/http/detail/message_budget.hpp"

namespace kuvo::http::detail {

void MessageBudget::EraseLocked(const void* who) {
  auto it = entries_.find(who);
  if (it == entries_.end()) return;
  held_ -= it->second.bytes;
  ranked_.erase({it->second.bytes, who});
  entries_.erase(it);
}

std::vector<std::weak_ptr<void>> MessageBudget::Hold(const void* who,
                                                     const std::weak_ptr<void>& handle,
                                                     std::size_t bytes) {
  std::vector<std::weak_ptr<void>> out;
  std::lock_guard lock(mu_);
  EraseLocked(who);
  if (bytes == 0) return out;
  entries_[who] = Entry{bytes, handle};
  ranked_.insert({bytes, who});
  held_ += bytes;
  while (held_ > total_) {
    const void* largest = ranked_.rbegin()->second;
    // Between equals the newcomer gives way: what is already held was let in first.
    if (ranked_.rbegin()->first <= bytes) largest = who;
    out.push_back(entries_[largest].handle);
    EraseLocked(largest);
    if (largest == who) break;
  }
  return out;
}

std::size_t MessageBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace kuvo::http::detail
