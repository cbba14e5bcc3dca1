#include <algorithm>
#include <functional>
#include <mutex>

#include "internal/memory/memory.hpp"
#include "internal/memory/search.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::memory {
namespace {

std::string hashKey(const std::string& user_id, const std::string& hash) {
  return user_id + "\n" + hash;
}

constexpr std::string_view kStore = "memory";

// What a stored memory weighs: its record, its texts with the folded copy kept for search, its
// entries in the indexes and its vector.
std::size_t weight(const Memory& m) {
  std::size_t n = sizeof(Memory) + sizeof(text::Trigrams) + 4 * 64 + haystackOf(m).size() +
                  m.Embedding.size() * sizeof(float);
  for (const std::string* t : {&m.ID, &m.UserID, &m.Kind, &m.Content, &m.Origin,
                               &m.ConversationID, &m.Hash, &m.EmbedModel}) {
    n += t->size();
  }
  for (const std::string& t : m.Tags) n += sizeof(std::string) + t.size();
  return n;
}

}  // namespace

MemoryRepo::MemoryRepo(std::shared_ptr<limits::Budget> budget)
    : budget_(budget ? std::move(budget) : limits::NewBudget()) {}

const std::string* MemoryRepo::findHash(const std::string& user_id,
                                        const std::string& hash) const {
  auto it = by_hash_.find(hashKey(user_id, hash));
  return it == by_hash_.end() ? nullptr : &it->second;
}

void MemoryRepo::index(const Memory& m) {
  by_user_[m.UserID].insert_or_assign(m.ID, &items_.at(m.ID));
  by_hash_[hashKey(m.UserID, m.Hash)] = m.ID;
}

void MemoryRepo::unindex(const Memory& m) {
  if (auto it = by_user_.find(m.UserID); it != by_user_.end()) {
    it->second.erase(m.ID);
    if (it->second.empty()) by_user_.erase(it);
  }
  if (auto it = by_hash_.find(hashKey(m.UserID, m.Hash)); it != by_hash_.end() &&
                                                          it->second == m.ID) {
    by_hash_.erase(it);
  }
}

Memory MemoryRepo::copyOut(const stored& s) const {
  Memory m = s.memory;
  if (auto it = rows_.find(m.UserID); it != rows_.end()) {
    const std::span<const float> v = it->second.Row(s.slot);
    m.Embedding.assign(v.begin(), v.end());
  }
  return m;
}

void MemoryRepo::put(const Memory& m) {
  forgetViews(m.UserID);
  vecmath::Rows<1>& rows = rows_[m.UserID];
  stored& s = items_[m.ID];
  s.charged = weight(m);
  s.slot = rows.Set(s.slot, m.Embedding);
  s.memory = m;
  s.memory.Embedding.clear();
  s.haystack = haystackOf(m);
  s.runs = {};
  s.runs.Add(s.haystack);
}

std::vector<Memory> MemoryRepo::ofUser(const std::string& user_id, bool with_vectors) const {
  std::vector<Memory> out;
  auto ids = by_user_.find(user_id);
  if (ids == by_user_.end()) return out;
  out.reserve(ids->second.size());
  for (const auto& [id, at] : ids->second) {
    const stored& s = *at;
    // Without the vector the model name stays; only the vector is left out.
    out.push_back(with_vectors ? copyOut(s) : s.memory);
  }
  return out;
}

Result<int> MemoryRepo::Count(const Context&, const std::string& user_id) {
  std::shared_lock lock(mu_);
  auto it = by_user_.find(user_id);
  return it == by_user_.end() ? 0 : static_cast<int>(it->second.size());
}

Error MemoryRepo::Create(const Context&, const Memory& m) {
  std::unique_lock lock(mu_);
  if (items_.contains(m.ID) || findHash(m.UserID, m.Hash)) return ErrDuplicate;
  if (Error err = budget_->Charge(kStore, m.UserID, weight(m))) return err;
  put(m);
  index(m);
  return {};
}

Error MemoryRepo::Delete(const Context&, const std::string& user_id, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.memory.UserID != user_id) return ErrNotFound;
  forgetViews(user_id);
  budget_->Release(user_id, it->second.charged);
  unindex(it->second.memory);
  rows_[user_id].Drop(it->second.slot);
  items_.erase(it);
  return {};
}

Result<int> MemoryRepo::DeleteAll(const Context&, const std::string& user_id) {
  std::unique_lock lock(mu_);
  auto ids = by_user_.find(user_id);
  if (ids == by_user_.end()) return 0;
  forgetViews(user_id);
  const auto gone = std::move(ids->second);
  by_user_.erase(ids);
  for (const auto& [id, at] : gone) {
    auto it = items_.find(id);
    budget_->Release(user_id, it->second.charged);
    by_hash_.erase(hashKey(user_id, it->second.memory.Hash));
    items_.erase(it);
  }
  rows_.erase(user_id);
  return static_cast<int>(gone.size());
}

Result<Memory> MemoryRepo::Get(const Context&, const std::string& user_id, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.memory.UserID != user_id) return Fail(ErrNotFound);
  return copyOut(it->second);
}

Result<Memory> MemoryRepo::GetByHash(const Context&, const std::string& user_id,
                                     const std::string& hash) {
  std::shared_lock lock(mu_);
  if (const std::string* id = findHash(user_id, hash)) return copyOut(items_.at(*id));
  return Fail(ErrNotFound);
}

Result<std::vector<Memory>> MemoryRepo::List(const Context&, const Filter& f, int limit,
                                             int offset) {
  const std::string query = unicode::ToLower(unicode::TrimSpace(f.Query));
  const std::string tag = unicode::ToLower(unicode::TrimSpace(f.Tag));
  std::vector<Memory> out;
  {
    std::shared_lock lock(mu_);
    out = ofUser(f.UserID, false);
  }
  std::erase_if(out, [&](const Memory& m) {
    if (!f.Kind.empty() && m.Kind != f.Kind) return true;
    if (!query.empty() && unicode::ToLower(m.Content).find(query) == std::string::npos) {
      return true;
    }
    return !tag.empty() && std::find(m.Tags.begin(), m.Tags.end(), tag) == m.Tags.end();
  });
  sortNewestFirst(out);
  const std::size_t skip = static_cast<std::size_t>(std::max(offset, 0));
  if (skip >= out.size()) return std::vector<Memory>{};
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  if (limit > 0 && out.size() > static_cast<std::size_t>(limit)) out.resize(limit);
  return out;
}

Result<std::vector<Memory>> MemoryRepo::Searchable(const Context&, const std::string& user_id) {
  std::vector<Memory> out;
  {
    std::shared_lock lock(mu_);
    out = ofUser(user_id, true);
  }
  sortNewestFirst(out);
  return out;
}

Error MemoryRepo::SetEmbedding(const Context&, const std::string& user_id, const std::string& id,
                               const std::vector<float>& vec, const std::string& model) {
  std::unique_lock lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.memory.UserID != user_id) return ErrNotFound;
  const std::size_t was = it->second.charged;
  const std::size_t now =
      was - rows_[user_id].Row(it->second.slot).size() * sizeof(float) + vec.size() * sizeof(float);
  if (Error err = budget_->Recharge(kStore, user_id, was, now)) return err;
  it->second.charged = now;
  forgetViews(user_id);
  it->second.slot = rows_[user_id].Set(it->second.slot, vec);
  it->second.memory.EmbedModel = model;
  return {};
}

Error MemoryRepo::Touch(const Context&, const std::string& user_id,
                        const std::vector<std::string>& ids, timefmt::Time at) {
  std::unique_lock lock(mu_);
  for (const std::string& id : ids) {
    auto it = items_.find(id);
    if (it == items_.end() || it->second.memory.UserID != user_id) continue;
    it->second.memory.UseCount++;
    it->second.memory.LastUsedAt = at;
  }
  return {};
}

Error MemoryRepo::Update(const Context&, const Memory& m) {
  std::unique_lock lock(mu_);
  auto it = items_.find(m.ID);
  if (it == items_.end() || it->second.memory.UserID != m.UserID) return ErrNotFound;
  if (const std::string* other = findHash(m.UserID, m.Hash); other && *other != m.ID) {
    return ErrDuplicate;
  }
  if (Error err = budget_->Recharge(kStore, m.UserID, it->second.charged, weight(m))) return err;
  unindex(it->second.memory);
  put(m);
  index(m);
  return {};
}

std::shared_ptr<const MemoryRepo::views> MemoryRepo::viewsOf(const std::string& user_id) const {
  {
    std::lock_guard lock(views_mu_);
    if (auto it = views_.find(user_id); it != views_.end()) return it->second;
  }
  auto made = std::make_shared<views>();
  auto ids = by_user_.find(user_id);
  if (ids == by_user_.end()) return made;
  auto rows = rows_.find(user_id);
  made->all.reserve(ids->second.size());
  for (const auto& [id, at] : ids->second) {
    const stored& s = *at;
    ScannedMemory v{.Memory = &s.memory, .Haystack = s.haystack, .Runs = &s.runs};
    // A user's vectors nearly always come from one model: its name once, beside the views, is
    // what a scan compares with the query's model.
    v.EmbedModel = *made->models.insert(s.memory.EmbedModel).first;
    if (rows != rows_.end()) {
      v.Embedding = rows->second.Row(s.slot);
      v.Norm = rows->second.Norm(s.slot);
    }
    made->all.push_back(v);
  }
  // The kernel then sweeps the vectors as they lie rather than hopping between them in the
  // index's order; the order of the views changes no result.
  std::sort(made->all.begin(), made->all.end(),
            [](const ScannedMemory& a, const ScannedMemory& b) {
              return std::less<const float*>()(a.Embedding.data(), b.Embedding.data());
            });
  std::lock_guard lock(views_mu_);
  // Another scan may have made them meanwhile, from the same memories: either will do.
  return views_.try_emplace(user_id, std::move(made)).first->second;
}

void MemoryRepo::forgetViews(const std::string& user_id) {
  std::lock_guard lock(views_mu_);
  views_.erase(user_id);
}

Error MemoryRepo::ScanSearchable(const Context& ctx, const std::string& user_id,
                                 const Batch& fn) {
  std::shared_lock lock(mu_);
  if (Error err = ctx.Err()) return err;
  if (!by_user_.contains(user_id)) return {};
  fn(viewsOf(user_id)->all);
  return {};
}

}  // namespace kuvo::memory
