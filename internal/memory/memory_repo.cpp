/*
 * Keeps each user's memories in process and serves them as copies or as short-lived scan views. A
 * create or update builds a stored entry first, settles its weight with the budget, then goes
 * through put, which keeps the items, the hash index and the vector rows in step. Scans get views
 * cached per user that point into the records, so a write that changes scanned data drops them.
 * Ids are claimed in one set shared by all users, while hashes are unique only within a user.
 */
#include <algorithm>
#include <functional>
#include <mutex>

#include "internal/memory/memory.hpp"
#include "internal/memory/search.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::memory {
namespace {

constexpr std::string_view kStore = "memory";

// What a stored memory weighs: its record, its texts with the folded copy kept for search, its
// entries in the indexes and its vector.
std::size_t weight(const Memory& m) {
  // The vector is counted by its length in m, so m must still hold its Embedding when it is
  // weighed.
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

// The weight comes from m, which has its vector; the stored copy loses it because put places the
// vector in the rows. The folded text and its runs are built once here, so scans need not fold
// again.
MemoryRepo::stored MemoryRepo::made(const Memory& m) {
  stored s;
  s.charged = weight(m);
  s.memory = m;
  s.memory.Embedding.clear();
  s.haystack = haystackOf(m);
  s.runs.Add(s.haystack);
  return s;
}

// Inserts or replaces without checking for duplicates or charging the budget; the caller must have
// done both. The views go first because the assignment below replaces the text they point into.
void MemoryRepo::put(records& r, stored s, std::span<const float> vec) {
  forgetViews(r);
  // Copied out because s is moved from below and the hash index still needs the id.
  const std::string id = s.memory.ID;
  auto [it, added] = r.items.try_emplace(id);
  if (!added) {
    // The old hash goes with the old text; the slot of its vector is written over.
    if (auto h = r.by_hash.find(it->second.memory.Hash); h != r.by_hash.end() && h->second == id) {
      r.by_hash.erase(h);
    }
    s.slot = it->second.slot;
  }
  // The returned slot has to be in s before s moves into place, since copyOut and the views find
  // the vector only through it.
  s.slot = r.rows.Set(s.slot, vec);
  it->second = std::move(s);
  r.by_hash[it->second.memory.Hash] = id;
}

// Puts the vector back from its row, as the stored memory's own Embedding is kept empty.
Memory MemoryRepo::copyOut(const records& r, const stored& s) {
  Memory m = s.memory;
  const std::span<const float> v = r.rows.Row(s.slot);
  m.Embedding.assign(v.begin(), v.end());
  return m;
}

std::vector<Memory> MemoryRepo::copies(const records& r, bool with_vectors) {
  std::vector<Memory> out;
  out.reserve(r.items.size());
  for (const auto& [id, s] : r.items) {
    // Without the vector the model name stays; only the vector is left out.
    out.push_back(with_vectors ? copyOut(r, s) : s.memory);
  }
  return out;
}

// False means that some user already holds the id. The set has its own lock because writers of
// different users can get here at the same time.
bool MemoryRepo::claimID(const std::string& id) {
  std::lock_guard lock(ids_mu_);
  return ids_.insert(id).second;
}

void MemoryRepo::releaseID(const std::string& id) {
  std::lock_guard lock(ids_mu_);
  ids_.erase(id);
}

Result<int> MemoryRepo::Count(const Context&, const std::string& user_id) {
  return users_.Read(user_id, [](const records& r) { return static_cast<int>(r.items.size()); });
}

Error MemoryRepo::Create(const Context&, const Memory& m) {
  // Built before the write is entered, so folding and indexing the text do not hold up the user's
  // other calls.
  stored s = made(m);
  return users_.WriteTo(m.UserID, [&](records& r) -> Error {
    // The hash is looked up first, so a repeated text returns before it claims an id. After the
    // claim a refusal must give the id back, or it would stay taken with no memory behind it.
    if (r.by_hash.contains(m.Hash) || !claimID(m.ID)) return ErrDuplicate;
    if (Error err = budget_->Charge(kStore, m.UserID, s.charged)) {
      releaseID(m.ID);
      return err;
    }
    put(r, std::move(s), m.Embedding);
    return Error();
  });
}

Error MemoryRepo::Delete(const Context&, const std::string& user_id, const std::string& id) {
  return users_.WriteTo(user_id, [&](records& r) -> Error {
    auto it = r.items.find(id);
    if (it == r.items.end()) return ErrNotFound;
    forgetViews(r);
    // Gives back the amount recorded at the last charge; weighing again would miss the vector,
    // which the stored memory no longer carries.
    budget_->Release(user_id, it->second.charged);
    if (auto h = r.by_hash.find(it->second.memory.Hash); h != r.by_hash.end() && h->second == id) {
      r.by_hash.erase(h);
    }
    // The row goes while the entry that names its slot still exists.
    r.rows.Drop(it->second.slot);
    r.items.erase(it);
    releaseID(id);
    return Error();
  });
}

Result<int> MemoryRepo::DeleteAll(const Context&, const std::string& user_id) {
  return users_.WriteTo(user_id, [&](records& r) {
    const int gone = static_cast<int>(r.items.size());
    // Charges and ids are read from the entries, so they are returned before the map is cleared.
    for (const auto& [id, s] : r.items) {
      budget_->Release(user_id, s.charged);
      releaseID(id);
    }
    r.items.clear();
    r.by_hash.clear();
    r.rows = vecmath::Rows<1>();
    forgetViews(r);
    return gone;
  });
}

Result<Memory> MemoryRepo::Get(const Context&, const std::string& user_id, const std::string& id) {
  return users_.Read(user_id, [&](const records& r) -> Result<Memory> {
    auto it = r.items.find(id);
    if (it == r.items.end()) return Fail(ErrNotFound);
    return copyOut(r, it->second);
  });
}

Result<Memory> MemoryRepo::GetByHash(const Context&, const std::string& user_id,
                                     const std::string& hash) {
  return users_.Read(user_id, [&](const records& r) -> Result<Memory> {
    auto h = r.by_hash.find(hash);
    if (h == r.by_hash.end()) return Fail(ErrNotFound);
    // at relies on each hash entry naming a live item, which holds because put and Delete change
    // both maps in the same write.
    return copyOut(r, r.items.at(h->second));
  });
}

Result<std::vector<Memory>> MemoryRepo::List(const Context&, const Filter& f, int limit,
                                             int offset) {
  // The query matches as a lower-case substring of the content, the tag only as a whole stored
  // tag. Stored tags are compared as they stand, so one with capitals never matches.
  const std::string query = unicode::ToLower(unicode::TrimSpace(f.Query));
  const std::string tag = unicode::ToLower(unicode::TrimSpace(f.Tag));
  std::vector<Memory> out =
      users_.Read(f.UserID, [](const records& r) { return copies(r, false); });
  std::erase_if(out, [&](const Memory& m) {
    if (!f.Kind.empty() && m.Kind != f.Kind) return true;
    if (!query.empty() && unicode::ToLower(m.Content).find(query) == std::string::npos) {
      return true;
    }
    return !tag.empty() && std::find(m.Tags.begin(), m.Tags.end(), tag) == m.Tags.end();
  });
  sortNewestFirst(out);
  // A negative offset counts as 0, and a limit of 0 or less means no limit. With 4 matches, offset
  // 1 and limit 2 keep the second and third; offset 4 gives an empty list, not an error.
  const std::size_t skip = static_cast<std::size_t>(std::max(offset, 0));
  if (skip >= out.size()) return std::vector<Memory>{};
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  if (limit > 0 && out.size() > static_cast<std::size_t>(limit)) out.resize(limit);
  return out;
}

Result<std::vector<Memory>> MemoryRepo::Searchable(const Context&, const std::string& user_id) {
  std::vector<Memory> out =
      users_.Read(user_id, [](const records& r) { return copies(r, true); });
  sortNewestFirst(out);
  return out;
}

Error MemoryRepo::SetEmbedding(const Context&, const std::string& user_id, const std::string& id,
                               const std::vector<float>& vec, const std::string& model) {
  return users_.WriteTo(user_id, [&](records& r) -> Error {
    auto it = r.items.find(id);
    if (it == r.items.end()) return ErrNotFound;
    const std::size_t was = it->second.charged;
    // Only the vector's bytes are swapped: going from 2 floats to 1000, at four bytes each, makes
    // it was - 8 + 4000.
    const std::size_t now =
        was - r.rows.Row(it->second.slot).size() * sizeof(float) + vec.size() * sizeof(float);
    // Settled before the row changes, so a refusal leaves the old vector and model in place.
    if (Error err = budget_->Recharge(kStore, user_id, was, now)) return err;
    it->second.charged = now;
    forgetViews(r);
    it->second.slot = r.rows.Set(it->second.slot, vec);
    it->second.memory.EmbedModel = model;
    return Error();
  });
}

Error MemoryRepo::Touch(const Context&, const std::string& user_id,
                        const std::vector<std::string>& ids, timefmt::Time at) {
  return users_.WriteTo(user_id, [&](records& r) {
    // The cached views stay, because they point at the stored memory and hold no copy of these two
    // fields. Unknown ids are skipped and the call still succeeds.
    for (const std::string& id : ids) {
      auto it = r.items.find(id);
      if (it == r.items.end()) continue;
      it->second.memory.UseCount++;
      it->second.memory.LastUsedAt = at;
    }
    return Error();
  });
}

// Replaces the whole record, use count included, so the caller passes a complete memory and not
// just the changed fields.
Error MemoryRepo::Update(const Context&, const Memory& m) {
  stored s = made(m);
  return users_.WriteTo(m.UserID, [&](records& r) -> Error {
    auto it = r.items.find(m.ID);
    if (it == r.items.end()) return ErrNotFound;
    // The hash may already be indexed under this same id, as when only the letter case changed;
    // held by another id it is a duplicate.
    if (auto other = r.by_hash.find(m.Hash); other != r.by_hash.end() && other->second != m.ID) {
      return ErrDuplicate;
    }
    if (Error err = budget_->Recharge(kStore, m.UserID, it->second.charged, s.charged)) {
      return err;
    }
    put(r, std::move(s), m.Embedding);
    return Error();
  });
}

std::shared_ptr<const MemoryRepo::views> MemoryRepo::viewsOf(const records& r) {
  // Held over both the check and the build, so scans that arrive together share one set of views.
  std::lock_guard lock(r.views_mu);
  if (r.seen) return r.seen;
  auto made = std::make_shared<views>();
  made->all.reserve(r.items.size());
  for (const auto& [id, s] : r.items) {
    ScannedMemory v{.Memory = &s.memory, .Haystack = s.haystack, .Runs = &s.runs};
    // A user's vectors nearly always come from one model: its name once, beside the views, is
    // what a scan compares with the query's model.
    v.EmbedModel = *made->models.insert(s.memory.EmbedModel).first;
    v.Embedding = r.rows.Row(s.slot);
    v.Norm = r.rows.Norm(s.slot);
    made->all.push_back(v);
  }
  // The kernel then sweeps the vectors as they lie rather than hopping between them in the
  // index's order; the order of the views changes no result.
  std::sort(made->all.begin(), made->all.end(),
            [](const ScannedMemory& a, const ScannedMemory& b) {
              // std::less orders pointers into unrelated arrays too, where a bare < promises no
              // consistent order.
              return std::less<const float*>()(a.Embedding.data(), b.Embedding.data());
            });
  r.seen = made;
  return made;
}

void MemoryRepo::forgetViews(records& r) {
  std::lock_guard lock(r.views_mu);
  r.seen.reset();
}

Error MemoryRepo::ScanSearchable(const Context& ctx, const std::string& user_id,
                                 const Batch& fn) {
  return users_.Read(user_id, [&](const records& r) -> Error {
    // The context is checked once, before the scan, and fn is not called for a user with no
    // memories. It runs inside Read, which keeps the views valid, so it must copy what it wants to
    // keep.
    if (Error err = ctx.Err()) return err;
    if (r.items.empty()) return Error();
    fn(viewsOf(r)->all);
    return Error();
  });
}

}  // namespace kuvo::memory
