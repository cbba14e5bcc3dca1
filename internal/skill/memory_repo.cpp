#include "internal/skill/memory_repo.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pkg/unicode/unicode.hpp"

namespace kuvo::skill {
namespace {

// q is the trimmed, lower-cased query.
bool passes(const Skill& s, const ListFilter& f, const std::string& q) {
  if (!f.Status.empty() && s.Status != f.Status) return false;
  if (!f.Tag.empty() && std::find(s.Tags.begin(), s.Tags.end(), f.Tag) == s.Tags.end()) {
    return false;
  }
  if (!q.empty() && unicode::ToLower(s.Name).find(q) == std::string::npos &&
      unicode::ToLower(s.Description).find(q) == std::string::npos) {
    return false;
  }
  return true;
}

constexpr std::string_view kStore = "skill";
const std::string kOwner(limits::kSharedAccount);

// What a stored skill weighs: its record, its encoded fields and its vector.
std::size_t weight(const Skill& s) {
  nlohmann::ordered_json j = s;
  return sizeof(Skill) + 128 + j.dump().size() + s.Embedding.size() * sizeof(float);
}

}  // namespace

MemoryRepo::MemoryRepo(std::shared_ptr<limits::Budget> budget)
    : budget_(budget ? std::move(budget) : limits::NewBudget()) {}

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget) {
  return std::make_shared<MemoryRepo>(std::move(budget));
}

Error MemoryRepo::Create(const Context&, const Skill& s) {
  if (s.ID.empty()) return errors::New("skill: kimlik gerekli");
  const std::size_t w = weight(s);
  std::unique_lock lock(mu_);
  if (by_id_.contains(s.ID) || by_name_.contains(s.Name)) return ErrDuplicateName;
  if (Error err = budget_->Charge(kStore, kOwner, w)) return err;
  by_id_.emplace(s.ID, s.Clone());
  by_name_.emplace(s.Name, s.ID);
  return {};
}

Error MemoryRepo::Delete(const Context&, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return ErrNotFound;
  budget_->Release(kOwner, weight(it->second));
  by_name_.erase(it->second.Name);
  by_id_.erase(it);
  return {};
}

Result<Skill> MemoryRepo::Get(const Context&, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return Fail(ErrNotFound);
  return it->second.Clone();
}

Result<Skill> MemoryRepo::GetByName(const Context&, const std::string& name) {
  std::shared_lock lock(mu_);
  auto n = by_name_.find(name);
  if (n == by_name_.end()) return Fail(ErrNotFound);
  auto it = by_id_.find(n->second);
  if (it == by_id_.end()) return Fail(ErrNotFound);
  return it->second.Clone();
}

Result<std::vector<Skill>> MemoryRepo::List(const Context&, const ListFilter& filter, int limit,
                                            int offset) {
  const std::string q = unicode::ToLower(unicode::TrimSpace(filter.Query));
  std::vector<Skill> out;
  {
    std::shared_lock lock(mu_);
    // The name index is already in name order.
    for (const auto& [name, id] : by_name_) {
      const Skill& s = by_id_.at(id);
      if (passes(s, filter, q)) out.push_back(s.Clone());
    }
  }
  std::size_t skip = offset > 0 ? static_cast<std::size_t>(offset) : 0;
  if (skip >= out.size()) return std::vector<Skill>{};
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  if (limit > 0 && static_cast<std::size_t>(limit) < out.size()) out.resize(limit);
  return out;
}

Error MemoryRepo::Update(const Context&, const Skill& s) {
  std::unique_lock lock(mu_);
  auto it = by_id_.find(s.ID);
  if (it == by_id_.end()) return ErrNotFound;
  if (auto n = by_name_.find(s.Name); n != by_name_.end() && n->second != s.ID) {
    return ErrDuplicateName;
  }
  if (Error err = budget_->Recharge(kStore, kOwner, weight(it->second), weight(s))) return err;
  if (it->second.Name != s.Name) by_name_.erase(it->second.Name);
  it->second = s.Clone();
  by_name_[s.Name] = s.ID;
  return {};
}

Error MemoryRepo::SetEmbedding(const Context&, const std::string& id,
                               const std::vector<float>& embedding, timefmt::Time seen) {
  std::unique_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return ErrNotFound;
  if (it->second.UpdatedAt != seen) return ErrChanged;
  const std::size_t was = it->second.Embedding.size() * sizeof(float);
  if (Error err = budget_->Recharge(kStore, kOwner, was, embedding.size() * sizeof(float))) {
    return err;
  }
  it->second.Embedding = embedding;
  return {};
}

}  // namespace kuvo::skill
