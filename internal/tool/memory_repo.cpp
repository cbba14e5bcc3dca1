/*
 * Keeps tools in two maps under one shared mutex: by_id_ owns the records and by_name_ leads from
 * a name to its id. Create and Update clone and weigh the incoming record before they lock, then
 * check for conflicts, settle the bytes with the budget and only after that change the maps, so a
 * refused write leaves both as they were. Get and GetByName hand out clones. A listing first takes
 * a turn for its caller, then walks by_name_ slice by slice.
 */
#include <algorithm>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/tool/repository.hpp"
#include "pkg/limits/slices.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool {

namespace {

Error idRequired() { return errors::New("tool: kimlik gerekli"); }

constexpr std::string_view kStore = "tool";
const std::string kOwner(limits::kSharedAccount);

// What a stored tool weighs: its record and its encoded fields.
std::size_t weight(const Tool& t) {
  nlohmann::ordered_json j = t;
  // Update and Delete work out the stored record's weight again instead of remembering it, so an
  // unchanged record must give the same number each time, or the budget would drift from what was
  // charged.
  return sizeof(Tool) + 128 + j.dump().size();
}

// An empty filter field admits any tool, and the fields that are set must all hold. q must arrive
// trimmed and lower-cased, since only the record's side is folded here.
bool matches(const Tool& t, const ListFilter& f, const std::string& q) {
  if (!f.Status.empty() && t.Status != f.Status) return false;
  if (!f.Kind.empty() && t.Kind != f.Kind) return false;
  if (!f.Risk.empty() && t.Risk != f.Risk) return false;
  if (!f.Tag.empty() && std::find(t.Tags.begin(), t.Tags.end(), f.Tag) == t.Tags.end()) {
    return false;
  }
  if (q.empty()) return true;
  return unicode::ToLower(t.Name).find(q) != std::string::npos ||
         unicode::ToLower(t.Title).find(q) != std::string::npos ||
         unicode::ToLower(t.Description).find(q) != std::string::npos;
}

}  // namespace

// A null budget or searches is replaced, so the methods can dereference both without a check.
MemoryRepo::MemoryRepo(std::shared_ptr<limits::Budget> budget,
                       std::shared_ptr<limits::Turns> searches,
                       std::chrono::milliseconds search_wait)
    : budget_(budget ? std::move(budget) : limits::NewBudget()),
      searches_(searches ? std::move(searches) : std::make_shared<limits::Turns>()),
      search_wait_(search_wait) {}

Error MemoryRepo::Create(const Context&, const Tool& t) {
  if (t.ID.empty()) return idRequired();
  Tool copy = t.Clone();
  const std::size_t w = weight(copy);
  std::unique_lock lock(mu_);
  if (by_id_.contains(copy.ID) || by_name_.contains(copy.Name)) return ErrDuplicateName;
  // Charged after the conflict checks, so that a duplicate costs nothing, and before the maps
  // change, so that a full budget stores nothing.
  if (Error err = budget_->Charge(kStore, kOwner, w)) return err;
  by_name_.emplace(copy.Name, copy.ID);
  std::string id = copy.ID;
  by_id_.emplace(std::move(id), std::move(copy));
  return {};
}

Result<Tool> MemoryRepo::Get(const Context&, std::string_view id) {
  std::shared_lock lock(mu_);
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return Fail(ErrNotFound);
  return it->second.Clone();
}

Result<Tool> MemoryRepo::GetByName(const Context&, std::string_view name) {
  std::shared_lock lock(mu_);
  auto n = by_name_.find(name);
  if (n == by_name_.end()) return Fail(ErrNotFound);
  auto it = by_id_.find(n->second);
  if (it == by_id_.end()) return Fail(ErrNotFound);
  return it->second.Clone();
}

Error MemoryRepo::Update(const Context&, const Tool& t) {
  if (t.ID.empty()) return idRequired();
  Tool copy = t.Clone();
  const std::size_t w = weight(copy);
  std::unique_lock lock(mu_);
  auto it = by_id_.find(copy.ID);
  if (it == by_id_.end()) return ErrNotFound;
  // Finding the name is a conflict only when another id holds it; a record may keep its own.
  if (auto n = by_name_.find(copy.Name); n != by_name_.end() && n->second != copy.ID) {
    return ErrDuplicateName;
  }
  if (Error err = budget_->Recharge(kStore, kOwner, weight(it->second), w)) return err;
  if (it->second.Name != copy.Name) {
    by_name_.erase(it->second.Name);
    by_name_.emplace(copy.Name, copy.ID);
  }
  it->second = std::move(copy);
  return {};
}

Error MemoryRepo::Delete(const Context&, std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return ErrNotFound;
  // The weight and the name are both read through the iterator, so the record itself has to be
  // erased last.
  budget_->Release(kOwner, weight(it->second));
  by_name_.erase(it->second.Name);
  by_id_.erase(it);
  return {};
}

Result<std::vector<Tool>> MemoryRepo::List(const Context& ctx, const ListFilter& filter,
                                           int limit, int offset) {
  // The turn lives in this local until the page is built, then goes back on return.
  auto turn = searches_->Search(filter.Caller, ctx, search_wait_);
  if (!turn) return Fail(turn.error());
  // Folded once here, in the form that matches expects.
  const std::string q = unicode::ToLower(unicode::TrimSpace(filter.Query));
  // by_name_ is ordered by name, so visiting it gives the sorted result directly.
  return limits::PageBySlices(
      mu_, by_name_, slice_,
      [&](const std::string& id) -> const Tool* {
        auto it = by_id_.find(id);
        return it == by_id_.end() ? nullptr : &it->second;
      },
      [&](const Tool& t) { return matches(t, filter, q); }, limit, offset, between_slices_);
}

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget,
                                          std::shared_ptr<limits::Turns> searches) {
  return std::make_shared<MemoryRepo>(std::move(budget), std::move(searches));
}

}  // namespace kuvo::tool
