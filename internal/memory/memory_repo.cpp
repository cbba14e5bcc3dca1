#include <algorithm>
#include <mutex>

#include "internal/memory/memory.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::memory {
namespace {

std::string hashKey(const std::string& user_id, const std::string& hash) {
  return user_id + "\n" + hash;
}

}  // namespace

const std::string* MemoryRepo::findHash(const std::string& user_id,
                                        const std::string& hash) const {
  auto it = by_hash_.find(hashKey(user_id, hash));
  return it == by_hash_.end() ? nullptr : &it->second;
}

void MemoryRepo::index(const Memory& m) {
  by_user_[m.UserID].insert(m.ID);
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

std::vector<Memory> MemoryRepo::ofUser(const std::string& user_id, bool with_vectors) const {
  std::vector<Memory> out;
  auto ids = by_user_.find(user_id);
  if (ids == by_user_.end()) return out;
  out.reserve(ids->second.size());
  for (const std::string& id : ids->second) {
    const Memory& m = items_.at(id);
    if (with_vectors) {
      out.push_back(m);
    } else {
      Memory copy;
      copy.ID = m.ID;
      copy.UserID = m.UserID;
      copy.Kind = m.Kind;
      copy.Content = m.Content;
      copy.Tags = m.Tags;
      copy.Origin = m.Origin;
      copy.ConversationID = m.ConversationID;
      copy.Importance = m.Importance;
      copy.UseCount = m.UseCount;
      copy.LastUsedAt = m.LastUsedAt;
      copy.CreatedAt = m.CreatedAt;
      copy.UpdatedAt = m.UpdatedAt;
      copy.Hash = m.Hash;
      copy.EmbedModel = m.EmbedModel;  // the model name stays, only the vector is left out
      out.push_back(std::move(copy));
    }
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
  items_.emplace(m.ID, m);
  index(m);
  return {};
}

Error MemoryRepo::Delete(const Context&, const std::string& user_id, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.UserID != user_id) return ErrNotFound;
  unindex(it->second);
  items_.erase(it);
  return {};
}

Result<int> MemoryRepo::DeleteAll(const Context&, const std::string& user_id) {
  std::unique_lock lock(mu_);
  auto ids = by_user_.find(user_id);
  if (ids == by_user_.end()) return 0;
  const std::unordered_set<std::string> gone = std::move(ids->second);
  by_user_.erase(ids);
  for (const std::string& id : gone) {
    auto it = items_.find(id);
    by_hash_.erase(hashKey(user_id, it->second.Hash));
    items_.erase(it);
  }
  return static_cast<int>(gone.size());
}

Result<Memory> MemoryRepo::Get(const Context&, const std::string& user_id, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.UserID != user_id) return Fail(ErrNotFound);
  return it->second;
}

Result<Memory> MemoryRepo::GetByHash(const Context&, const std::string& user_id,
                                     const std::string& hash) {
  std::shared_lock lock(mu_);
  if (const std::string* id = findHash(user_id, hash)) return items_.at(*id);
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
  if (it == items_.end() || it->second.UserID != user_id) return ErrNotFound;
  it->second.Embedding = vec;
  it->second.EmbedModel = model;
  return {};
}

Error MemoryRepo::Touch(const Context&, const std::string& user_id,
                        const std::vector<std::string>& ids, timefmt::Time at) {
  std::unique_lock lock(mu_);
  for (const std::string& id : ids) {
    auto it = items_.find(id);
    if (it == items_.end() || it->second.UserID != user_id) continue;
    it->second.UseCount++;
    it->second.LastUsedAt = at;
  }
  return {};
}

Error MemoryRepo::Update(const Context&, const Memory& m) {
  std::unique_lock lock(mu_);
  auto it = items_.find(m.ID);
  if (it == items_.end() || it->second.UserID != m.UserID) return ErrNotFound;
  if (const std::string* other = findHash(m.UserID, m.Hash); other && *other != m.ID) {
    return ErrDuplicate;
  }
  unindex(it->second);
  it->second = m;
  index(m);
  return {};
}

}  // namespace kuvo::memory
