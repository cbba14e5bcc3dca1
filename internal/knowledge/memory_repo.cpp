#include "internal/knowledge/memory_repo.hpp"

#include <algorithm>
#include <mutex>

#include "internal/knowledge/search.hpp"

namespace kuvo::knowledge {
namespace {

// The results from the offset on, cut to limit when limit is above 0.
template <class T>
std::vector<T> page(std::vector<T> all, int limit, int offset) {
  const std::size_t from = offset < 0 ? 0 : static_cast<std::size_t>(offset);
  if (from >= all.size()) return {};
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(from));
  if (limit > 0 && static_cast<std::size_t>(limit) < all.size()) all.resize(limit);
  return all;
}

bool newestFirst(const Document& a, const Document& b) {
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
  return a.ID < b.ID;
}

bool oldestFirst(const Document& a, const Document& b) {
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
  return a.ID < b.ID;
}

}  // namespace

std::shared_ptr<MemoryRepo> NewMemoryRepo() { return std::make_shared<MemoryRepo>(); }

Chunk MemoryRepo::copyOut(const shelf& sh, const stored& s) const {
  Chunk c = s.chunk;
  const std::span<const float> v = sh.rows.Row(s.slot);
  c.Embedding.assign(v.begin(), v.end());
  return c;
}

void MemoryRepo::reindex(shelf& sh) {
  for (std::size_t i = 0; i < sh.chunks.size(); ++i) chunk_at_[sh.chunks[i].chunk.ID] = {&sh, i};
}

Error MemoryRepo::AddChunks(const Context&, const std::vector<Chunk>& chunks) {
  std::unique_lock lock(mu_);
  for (const Chunk& c : chunks) {
    if (chunk_at_.contains(c.ID)) return ErrDuplicateDocument;
  }
  for (const Chunk& c : chunks) {
    shelf& sh = shelves_[c.UserID];
    if (auto it = chunk_at_.find(c.ID); it != chunk_at_.end()) {
      // A later copy in the same list replaces the earlier one.
      shelf& old = *it->second.at;
      old.rows.Drop(old.chunks[it->second.index].slot);
      old.chunks.erase(old.chunks.begin() + static_cast<std::ptrdiff_t>(it->second.index));
      chunk_at_.erase(it);
      reindex(old);
    }
    stored s{.chunk = c, .folded_title = fold(c.Title), .folded_text = fold(c.Text)};
    s.chunk.Embedding.clear();
    s.runs.Add(s.folded_title);
    s.runs.Add(s.folded_text);
    s.slot = sh.rows.Set(s.slot, c.Embedding);
    chunk_at_[c.ID] = {&sh, sh.chunks.size()};
    sh.chunks.push_back(std::move(s));
  }
  return {};
}

Result<std::vector<Chunk>> MemoryRepo::ChunksOfDocument(const Context&,
                                                        const std::string& document_id,
                                                        int limit, int offset) {
  std::vector<Chunk> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [user, sh] : shelves_) {
      for (const stored& s : sh.chunks) {
        if (s.chunk.DocumentID == document_id) out.push_back(copyOut(sh, s));
      }
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Chunk& a, const Chunk& b) { return a.Index < b.Index; });
  return page(std::move(out), limit, offset);
}

Result<std::int64_t> MemoryRepo::CountDocuments(const Context&, const DocumentFilter& f) {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(std::count_if(
      docs_.begin(), docs_.end(), [&](const auto& kv) { return Matches(f, kv.second); }));
}

Error MemoryRepo::CreateDocument(const Context&, const Document& d) {
  std::unique_lock lock(mu_);
  if (docs_.contains(d.ID)) return ErrDuplicateDocument;
  for (const auto& [id, other] : docs_) {
    if (other.UserID == d.UserID && other.Hash == d.Hash) return ErrDuplicateDocument;
  }
  docs_.emplace(d.ID, d);
  return {};
}

void MemoryRepo::eraseChunksOf(const std::string& document_id) {
  for (auto it = shelves_.begin(); it != shelves_.end();) {
    shelf& sh = it->second;
    const std::size_t before = sh.chunks.size();
    std::erase_if(sh.chunks, [&](const stored& s) {
      if (s.chunk.DocumentID != document_id) return false;
      sh.rows.Drop(s.slot);
      chunk_at_.erase(s.chunk.ID);
      return true;
    });
    if (sh.chunks.empty()) {
      it = shelves_.erase(it);
      continue;
    }
    if (sh.chunks.size() != before) reindex(sh);
    ++it;
  }
}

Error MemoryRepo::DeleteChunks(const Context&, const std::string& document_id) {
  std::unique_lock lock(mu_);
  eraseChunksOf(document_id);
  return {};
}

Error MemoryRepo::DeleteDocument(const Context&, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = docs_.find(id);
  if (it == docs_.end()) return ErrNotFound;
  eraseChunksOf(id);
  docs_.erase(it);
  return {};
}

Result<Document> MemoryRepo::GetDocument(const Context&, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = docs_.find(id);
  if (it == docs_.end()) return Fail(ErrNotFound);
  return it->second;
}

Result<Document> MemoryRepo::GetDocumentByHash(const Context&, const std::string& user_id,
                                               const std::string& hash) {
  std::shared_lock lock(mu_);
  for (const auto& [id, d] : docs_) {
    if (d.UserID == user_id && d.Hash == hash) return d;
  }
  return Fail(ErrNotFound);
}

Result<std::vector<Document>> MemoryRepo::ListDocuments(const Context&, const DocumentFilter& f,
                                                        int limit, int offset) {
  std::vector<Document> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, d] : docs_) {
      if (Matches(f, d)) out.push_back(d);
    }
  }
  std::sort(out.begin(), out.end(), newestFirst);
  return page(std::move(out), limit, offset);
}

template <class Keep>
std::vector<Document> MemoryRepo::oldestWhere(Keep keep) const {
  std::vector<Document> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, d] : docs_) {
      if (keep(d)) out.push_back(d);
    }
  }
  std::sort(out.begin(), out.end(), oldestFirst);
  return out;
}

Result<std::vector<Document>> MemoryRepo::PendingDocuments(const Context&) {
  return oldestWhere([](const Document& d) { return d.Status == StatusIndexing; });
}

Result<std::vector<Document>> MemoryRepo::PartialDocuments(const Context&) {
  return oldestWhere([](const Document& d) {
    return d.Status == StatusReady && d.EmbeddedCount < d.ChunkCount;
  });
}

Result<std::vector<Chunk>> MemoryRepo::SearchableChunks(const Context&, const ChunkFilter& f) {
  std::shared_lock lock(mu_);
  std::vector<Chunk> out;
  auto it = shelves_.find(f.UserID);
  if (it == shelves_.end()) return out;
  for (const stored& s : it->second.chunks) {
    if (Matches(f, s.chunk)) out.push_back(copyOut(it->second, s));
  }
  return out;
}

Error MemoryRepo::SetChunkEmbedding(const Context&, const std::string& chunk_id,
                                    const std::vector<float>& vector, const std::string& model) {
  std::unique_lock lock(mu_);
  auto it = chunk_at_.find(chunk_id);
  if (it == chunk_at_.end()) return ErrNotFound;
  shelf& sh = *it->second.at;
  stored& s = sh.chunks[it->second.index];
  s.slot = sh.rows.Set(s.slot, vector);
  s.chunk.EmbedModel = model;
  return {};
}

Error MemoryRepo::ScanChunks(const Context& ctx, const ChunkFilter& f, std::size_t batch,
                             const Batch& fn) {
  batch = std::max<std::size_t>(batch, 1);
  std::vector<ScannedChunk> views;
  views.reserve(batch);
  std::shared_lock lock(mu_);
  auto it = shelves_.find(f.UserID);
  if (it == shelves_.end()) return ctx.Err();
  const shelf& sh = it->second;
  for (const stored& s : sh.chunks) {
    if (!Matches(f, s.chunk)) continue;
    views.push_back(viewOf(s.chunk, s.folded_title, s.folded_text, sh.rows.Norm(s.slot)));
    views.back().Embedding = sh.rows.Row(s.slot);
    views.back().Runs = &s.runs;
    if (views.size() == batch) {
      if (ctx.Done()) return ctx.Err();
      fn(views);
      views.clear();
    }
  }
  if (ctx.Done()) return ctx.Err();
  if (!views.empty()) fn(views);
  return {};
}

Error MemoryRepo::UpdateDocument(const Context&, const Document& d) {
  std::unique_lock lock(mu_);
  auto it = docs_.find(d.ID);
  if (it == docs_.end()) return ErrNotFound;
  it->second = d;
  return {};
}

}  // namespace kuvo::knowledge
