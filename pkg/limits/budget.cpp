/*
 * Keeps count of the bytes charged to each account and of their sum, and refuses a charge that
 * would break either bound. Charge checks both bounds and adds under one lock, so two callers
 * cannot both take the last room. The sum always equals what the accounts hold together, and an
 * account holding nothing has no entry. ValueBytes stands apart from the counts and weighs a JSON
 * value by walking its nodes.
 */
#include "pkg/limits/budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kuvo::limits {
namespace {

// "4 GiB" or "256 MiB" for whole gibibytes or mebibytes, else the bytes.
std::string sizeText(std::size_t bytes) {
  // Gibibytes are tried first, since 4 GiB is also whole mebibytes; 1.5 GiB falls through to "1536
  // MiB".
  for (const auto& [shift, unit] : {std::pair{30, " GiB"}, std::pair{20, " MiB"}}) {
    const std::size_t one = std::size_t{1} << shift;
    if (bytes >= one && bytes % one == 0) return std::to_string(bytes >> shift) + unit;
  }
  return std::to_string(bytes) + " bayt";
}

// The bookkeeping of one entry of an object: the tree node beside the key and the value.
constexpr std::size_t kMemberBytes = 48;

}  // namespace

Budget::Budget(std::size_t per_account, std::size_t total)
    : per_account_(per_account), total_(total) {}

std::shared_ptr<Budget> NewBudget() { return std::make_shared<Budget>(); }

Error Budget::Charge(std::string_view store, const std::string& account, std::size_t bytes) {
  std::lock_guard lock(mu_);
  auto it = held_.find(account);
  const std::size_t mine = it == held_.end() ? 0 : it->second;
  // Written as a subtraction because mine + bytes could wrap; the first test keeps the subtraction
  // itself from wrapping. With a bound of 100 and 60 held, 40 more passes (60 > 60 is false) and
  // 41 is refused (60 > 59).
  if (bytes > per_account_ || mine > per_account_ - bytes) {
    const std::string whose = account == kSharedAccount ? "paylaşılan kayıtların" : "hesabın";
    return errors::WithCause(std::string(store) + ": " + whose +
                                 " bellek içi depolardaki yeri doldu (en fazla " +
                                 sizeText(per_account_) + "); yer açmak için kayıt silin",
                             ErrStoreFull);
  }
  if (bytes > total_ || held_total_ > total_ - bytes) {
    return errors::WithCause(std::string(store) +
                                 ": sunucunun bellek içi depolarındaki yer doldu (en fazla " +
                                 sizeText(total_) + ")",
                             ErrStoreFull);
  }
  // Leaves before the emplace, so that a charge of nothing makes no empty entry.
  if (bytes == 0) return {};
  if (it == held_.end()) it = held_.emplace(account, 0).first;
  it->second += bytes;
  held_total_ += bytes;
  return {};
}

Error Budget::Recharge(std::string_view store, const std::string& account, std::size_t was,
                       std::size_t now) {
  // The lock is not taken here: Charge and Release each take it, and it is not recursive.
  if (now >= was) return Charge(store, account, now - was);
  Release(account, was - now);
  return {};
}

void Budget::Release(const std::string& account, std::size_t bytes) {
  std::lock_guard lock(mu_);
  auto it = held_.find(account);
  if (it == held_.end()) return;
  // Capped at what the account holds, so neither count can wrap below zero and other accounts'
  // bytes stay counted.
  const std::size_t gone = std::min(bytes, it->second);
  it->second -= gone;
  held_total_ -= gone;
  if (it->second == 0) held_.erase(it);
}

std::size_t Budget::Held(const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(account);
  return it == held_.end() ? 0 : it->second;
}

std::size_t Budget::Held() const {
  std::lock_guard lock(mu_);
  return held_total_;
}

// Each node is counted once, when it is popped; an object adds its members' keys and bookkeeping.
// {"k": 1} comes to two nodes plus 48 + 1 bytes. The list holds pointers into v, so v must not
// change meanwhile.
std::size_t ValueBytes(const nlohmann::json& v) {
  // By hand rather than by recursion: a value may nest as deep as its text allows.
  std::vector<const nlohmann::json*> todo{&v};
  std::size_t n = 0;
  while (!todo.empty()) {
    const nlohmann::json& at = *todo.back();
    todo.pop_back();
    n += sizeof(nlohmann::json);
    if (at.is_object()) {
      for (auto it = at.begin(); it != at.end(); ++it) {
        n += kMemberBytes + it.key().size();
        todo.push_back(&it.value());
      }
    } else if (at.is_array()) {
      for (const nlohmann::json& item : at) todo.push_back(&item);
    } else if (at.is_string()) {
      n += sizeof(std::string) + at.get_ref<const std::string&>().size();
    }
  }
  return n;
}

}  // namespace kuvo::limits
