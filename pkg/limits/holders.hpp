#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace kuvo::limits {

// Who gives way in a list of entries that accounts make the server keep, bounded per account and
// in total: at an account's bound its own oldest entry, at the total the oldest entry of the
// account holding the most. Entries are numbers given in order of arrival (a smaller one is
// older); the list keeps the entries themselves. Choosing costs the logarithm of what is held,
// at any load.
//
// Not thread-safe: the list that owns it guards it with its own lock.
class Holders {
 public:
  Holders(std::size_t per_account, std::size_t total)
      : per_account_(per_account), total_(total) {}

  // The entry that must give way before `account` holds one more, if any.
  std::optional<std::uint64_t> GivesWay(const std::string& account) const;
  // Counts entry seq as the account's; it must not be held yet.
  void Add(const std::string& account, std::uint64_t seq);
  // Takes entry seq off the account; an entry not held is no error.
  void Remove(const std::string& account, std::uint64_t seq);
  std::size_t Held(const std::string& account) const;
  std::size_t Held() const { return held_; }

 private:
  const std::size_t per_account_;
  const std::size_t total_;
  std::size_t held_ = 0;
  std::map<std::string, std::set<std::uint64_t>> by_account_;  // oldest first
  std::set<std::pair<std::size_t, std::string>> counts_;       // (held, account)
};

}  // namespace kuvo::limits
