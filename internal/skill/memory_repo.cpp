/*
 * Keeps skills in memory under a lock, with one map from id to record and another from name to id,
 * which the writes change together. A write checks ids and names first, then charges the budget,
 * and touches the maps last, so a refusal at any step leaves both as they were. Reads give out
 * clones. Listings walk the name map in slices and look each id up in the record map, so an entry
 * in one map without its partner would break them.
 */
#include "internal/skill/memory_repo.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pkg/limits/slices.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::skill {
namespace {

// q is the trimmed, lower-cased query.
bool passes(const Skill& s, const ListFilter& f, const std::string& q) {
  // An empty field of the filter means no condition. Status and tag are compared exactly, so the
  // tag "RAPOR" does not find "rapor"; the query is a lower-cased substring of the name or the
  // description.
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
// Charges and releases must name the same owner, or a delete would not give back what a create
// took.
const std::string kOwner(limits::kSharedAccount);

// What a stored skill weighs: its record, its encoded fields and its vector.
std::size_t weight(const Skill& s) {
  nlohmann::ordered_json j = s;
  return sizeof(Skill) + 128 + j.dump().size() + s.Embedding.size() * sizeof(float);
}

}  // namespace

MemoryRepo::MemoryRepo(std::shared_ptr<limits::Budget> budget,
                       std::shared_ptr<limits::Turns> searches,
                       std::chrono::milliseconds search_wait)
    : budget_(budget ? std::move(budget) : limits::NewBudget()),
      searches_(searches ? std::move(searches) : std::make_shared<limits::Turns>()),
      search_wait_(search_wait) {}

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget,
                                          std::shared_ptr<limits::Turns> searches) {
  return std::make_shared<MemoryRepo>(std::move(budget), std::move(searches));
}

Error MemoryRepo::Create(const Context&, const Skill& s) {
  if (s.ID.empty()) return errors::New("skill: kimlik gerekli");
  // Weighed before locking, so encoding the skill to JSON holds up no reader or writer.
  const std::size_t w = weight(s);
  std::unique_lock lock(mu_);
  if (by_id_.contains(s.ID) || by_name_.contains(s.Name)) return ErrDuplicateName;
  // The last step that can refuse: a charge made before the duplicate check would stay behind when
  // that check fails.
  if (Error err = budget_->Charge(kStore, kOwner, w)) return err;
  by_id_.emplace(s.ID, s.Clone());
  by_name_.emplace(s.Name, s.ID);
  return {};
}

Error MemoryRepo::Delete(const Context&, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return ErrNotFound;
  // Weighs the record as it is stored now, so Update and SetEmbedding must keep the charge in step
  // with it.
  budget_->Release(kOwner, weight(it->second));
  // The name is read out of the record, so the record has to go second.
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
  // Both lookups run under one hold of the lock, so no delete or rename can fall between them.
  auto it = by_id_.find(n->second);
  if (it == by_id_.end()) return Fail(ErrNotFound);
  return it->second.Clone();
}

Result<std::vector<Skill>> MemoryRepo::List(const Context& ctx, const ListFilter& filter,
                                            int limit, int offset) {
  // The turn lives until this function returns, so it covers the whole walk. It is taken before
  // any lock, so waiting for it blocks no writer.
  auto turn = searches_->Search(filter.Caller, ctx, search_wait_);
  if (!turn) return Fail(turn.error());
  const std::string q = unicode::ToLower(unicode::TrimSpace(filter.Query));
  // The name index is already in name order.
  return limits::PageBySlices(
      mu_, by_name_, slice_, [&](const std::string& id) { return &by_id_.at(id); },
      [&](const Skill& s) { return passes(s, filter, q); }, limit, offset, between_slices_);
}

Error MemoryRepo::Update(const Context&, const Skill& s) {
  std::unique_lock lock(mu_);
  auto it = by_id_.find(s.ID);
  if (it == by_id_.end()) return ErrNotFound;
  // Finding the name under the skill's own id is an update without a rename, and passes.
  if (auto n = by_name_.find(s.Name); n != by_name_.end() && n->second != s.ID) {
    return ErrDuplicateName;
  }
  if (Error err = budget_->Recharge(kStore, kOwner, weight(it->second), weight(s))) return err;
  // The old name is still in the record here; after the assignment below it would be lost and its
  // index entry would stay.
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
  // The vector was made from the text as of `seen`; a record with another time may hold other
  // text.
  if (it->second.UpdatedAt != seen) return ErrChanged;
  // Just the vector changes, so just its bytes are exchanged: going from 0 to 4000 floats of 4
  // bytes asks for 16000 more.
  const std::size_t was = it->second.Embedding.size() * sizeof(float);
  if (Error err = budget_->Recharge(kStore, kOwner, was, embedding.size() * sizeof(float))) {
    return err;
  }
  it->second.Embedding = embedding;
  return {};
}

}  // namespace kuvo::skill
