#include "internal/knowledge/memory_repo.hpp"

#include <algorithm>
#include <mutex>
#include <new>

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

constexpr std::string_view kStore = "knowledge";
// The room charged for every chunk's vector, set or not: as many floats as the vectors of the
// usual embedding models have (768), so the embedding job seldom meets a full budget halfway
// through a document that was let in. Only a longer vector is charged more when it is set.
constexpr std::size_t kVectorRoom = 768;
// What keeping a chunk costs beside its bytes: its entries in the indexes by id and by document.
constexpr std::size_t kChunkBookkeeping = 128;

// A document's weight: the record, and the fields its chunks keep once for all of them.
std::size_t documentWeight(const Document& d) {
  std::size_t n = sizeof(Document) + sizeof(Chunk) + 2 * kChunkBookkeeping;
  for (const std::string* f : {&d.ID, &d.UserID, &d.ProjectID, &d.Title, &d.Source, &d.Filename,
                               &d.ContentType, &d.Hash, &d.Status}) {
    n += limits::HeapBytes(*f);
  }
  n += 2 * (limits::HeapBytes(d.Title) + limits::HeapBytes(d.Source));
  for (const std::string& t : d.Tags) n += 2 * (sizeof(std::string) + limits::HeapBytes(t));
  return n;
}

}  // namespace

MemoryRepo::MemoryRepo(std::shared_ptr<limits::Budget> budget)
    : budget_(budget ? std::move(budget) : limits::NewBudget()) {}

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget) {
  return std::make_shared<MemoryRepo>(std::move(budget));
}

namespace {

bool sameDocumentFields(const Chunk& a, const Chunk& b) {
  return a.DocumentID == b.DocumentID && a.UserID == b.UserID && a.ProjectID == b.ProjectID &&
         a.Title == b.Title && a.Source == b.Source && a.Tags == b.Tags &&
         a.CreatedAt == b.CreatedAt;
}

}  // namespace

MemoryRepo::stored::stored(std::shared_ptr<const common> c, const Chunk& chunk)
    : index(chunk.Index), common_(std::move(c)) {
  const std::string folded = fold(chunk.Text);
  id_size_ = static_cast<std::uint32_t>(chunk.ID.size());
  text_size_ = static_cast<std::uint32_t>(chunk.Text.size());
  folded_size_ = static_cast<std::uint32_t>(folded.size());
  bytes_ = std::make_unique_for_overwrite<char[]>(sizeof(text::Trigrams) + id_size_ + text_size_ +
                                                  folded_size_);
  auto* runs = new (bytes_.get()) text::Trigrams();
  runs->Add(common_->folded_title);
  runs->Add(folded);
  char* at = bytes_.get() + sizeof(text::Trigrams);
  at = std::copy(chunk.ID.begin(), chunk.ID.end(), at);
  at = std::copy(chunk.Text.begin(), chunk.Text.end(), at);
  std::copy(folded.begin(), folded.end(), at);
}

const text::Trigrams& MemoryRepo::stored::Runs() const {
  return *std::launder(reinterpret_cast<const text::Trigrams*>(bytes_.get()));
}

std::string_view MemoryRepo::stored::ID() const {
  return {bytes_.get() + sizeof(text::Trigrams), id_size_};
}

std::string_view MemoryRepo::stored::Text() const {
  return {bytes_.get() + sizeof(text::Trigrams) + id_size_, text_size_};
}

std::string_view MemoryRepo::stored::FoldedText() const {
  return {bytes_.get() + sizeof(text::Trigrams) + id_size_ + text_size_, folded_size_};
}

std::size_t MemoryRepo::stored::Weight(std::size_t dims) const {
  return sizeof(stored) + kChunkBookkeeping + sizeof(text::Trigrams) + id_size_ + text_size_ +
         folded_size_ + std::max(dims, kVectorRoom) * sizeof(float);
}

std::size_t MemoryRepo::chargedFor(const shelf& sh, const stored& s) const {
  return s.Weight(sh.rows.Row(s.slot).size());
}

const std::string* MemoryRepo::modelName(const std::string& model) {
  return &*models_.insert(model).first;
}

Chunk MemoryRepo::copyOut(const shelf& sh, const stored& s) const {
  Chunk c = s.Common().head;
  c.ID = s.ID();
  c.Index = s.index;
  c.Text = s.Text();
  const std::span<const float> v = sh.rows.Row(s.slot);
  c.Embedding.assign(v.begin(), v.end());
  if (s.model) c.EmbedModel = *s.model;
  return c;
}

void MemoryRepo::reindex(shelf& sh) {
  for (std::size_t i = 0; i < sh.chunks.size(); ++i) chunk_at_[sh.chunks[i].ID()] = {&sh, i};
}

Error MemoryRepo::AddChunks(const Context&, const std::vector<Chunk>& chunks) {
  std::unique_lock lock(mu_);
  for (const Chunk& c : chunks) {
    if (chunk_at_.contains(c.ID)) return ErrDuplicateDocument;
  }
  // A later copy in the same list replaces the earlier one.
  std::unordered_map<std::string_view, std::size_t> last_copy;
  for (std::size_t i = 0; i < chunks.size(); ++i) last_copy[chunks[i].ID] = i;

  // Made before anything is stored, so that what they weigh is charged first.
  std::vector<std::pair<const Chunk*, stored>> made;
  made.reserve(last_copy.size());
  std::map<std::string, std::size_t> weight;  // by user
  std::shared_ptr<const common> last;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    if (last_copy[c.ID] != i) continue;
    if (!last || !sameDocumentFields(last->head, c)) {
      Chunk head;
      head.DocumentID = c.DocumentID;
      head.UserID = c.UserID;
      head.ProjectID = c.ProjectID;
      head.Title = c.Title;
      head.Source = c.Source;
      head.Tags = c.Tags;
      head.CreatedAt = c.CreatedAt;
      last = std::make_shared<const common>(common{std::move(head), fold(c.Title)});
    }
    made.emplace_back(&c, stored(last, c));
    weight[c.UserID] += made.back().second.Weight(c.Embedding.size());
  }
  for (auto it = weight.begin(); it != weight.end(); ++it) {
    if (Error err = budget_->Charge(kStore, it->first, it->second)) {
      for (auto back = weight.begin(); back != it; ++back) budget_->Release(back->first, back->second);
      return err;
    }
  }

  for (auto& [c, s] : made) {
    auto [at, added] = shelves_.try_emplace(c->UserID);
    shelf& sh = at->second;
    if (added) sh.user = at->first;
    stored& kept = sh.chunks.emplace_back(std::move(s));
    kept.slot = sh.rows.Set(kept.slot, c->Embedding);
    if (!c->EmbedModel.empty()) kept.model = modelName(c->EmbedModel);
    chunk_at_[kept.ID()] = {&sh, sh.chunks.size() - 1};
    by_document_[c->DocumentID].push_back(kept.ID());
  }
  return {};
}

Result<std::vector<Chunk>> MemoryRepo::ChunksOfDocument(const Context&,
                                                        const std::string& document_id,
                                                        int limit, int offset) {
  std::vector<Chunk> out;
  {
    std::shared_lock lock(mu_);
    if (auto ids = by_document_.find(document_id); ids != by_document_.end()) {
      out.reserve(ids->second.size());
      for (std::string_view id : ids->second) {
        const place& p = chunk_at_.at(id);
        out.push_back(copyOut(*p.at, p.at->chunks[p.index]));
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
  if (Error err = budget_->Charge(kStore, d.UserID, documentWeight(d))) return err;
  docs_.emplace(d.ID, d);
  return {};
}

std::size_t MemoryRepo::eraseChunksOf(const std::string& document_id) {
  auto ids = by_document_.find(document_id);
  if (ids == by_document_.end()) return 0;
  // A document's chunks nearly always lie on one shelf, its owner's.
  std::vector<shelf*> touched;
  for (std::string_view id : ids->second) {
    shelf* sh = chunk_at_.at(id).at;
    if (std::find(touched.begin(), touched.end(), sh) == touched.end()) touched.push_back(sh);
  }
  const std::size_t removed = ids->second.size();
  by_document_.erase(ids);
  for (shelf* sh : touched) {
    std::size_t freed = 0;
    std::erase_if(sh->chunks, [&](const stored& s) {
      if (s.Common().head.DocumentID != document_id) return false;
      freed += chargedFor(*sh, s);
      sh->rows.Drop(s.slot);
      chunk_at_.erase(s.ID());
      return true;
    });
    const std::string user(sh->user);
    budget_->Release(user, freed);
    if (sh->chunks.empty()) {
      shelves_.erase(user);
    } else {
      reindex(*sh);
    }
  }
  return removed;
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
  budget_->Release(it->second.UserID, documentWeight(it->second));
  docs_.erase(it);
  return {};
}

std::unordered_set<std::string> MemoryRepo::documentsWithChunks() const {
  std::unordered_set<std::string> out;
  for (const auto& [document, ids] : by_document_) out.insert(document);
  return out;
}

Result<std::int64_t> MemoryRepo::RemoveOrphanChunks(const Context&) {
  // A document and its chunks go together under the lock; chunks added for a document already
  // gone are all that can be left here.
  std::unique_lock lock(mu_);
  std::int64_t removed = 0;
  for (const std::string& id : documentsWithChunks()) {
    if (docs_.contains(id)) continue;
    removed += static_cast<std::int64_t>(eraseChunksOf(id));
  }
  return removed;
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

Result<std::vector<Document>> MemoryRepo::ChunklessDocuments(const Context&) {
  std::unordered_set<std::string> with_chunks;
  {
    std::shared_lock lock(mu_);
    with_chunks = documentsWithChunks();
  }
  return oldestWhere([&](const Document& d) {
    return d.Status == StatusReady && d.ChunkCount > 0 && !with_chunks.contains(d.ID);
  });
}

Result<std::vector<Chunk>> MemoryRepo::SearchableChunks(const Context&, const ChunkFilter& f) {
  std::shared_lock lock(mu_);
  std::vector<Chunk> out;
  auto it = shelves_.find(f.UserID);
  if (it == shelves_.end()) return out;
  for (const stored& s : it->second.chunks) {
    if (Matches(f, s.Common().head)) out.push_back(copyOut(it->second, s));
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
  if (Error err = budget_->Recharge(kStore, std::string(sh.user), chargedFor(sh, s),
                                    s.Weight(vector.size()))) {
    return err;
  }
  s.slot = sh.rows.Set(s.slot, vector);
  s.model = modelName(model);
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
  const common* last = nullptr;
  bool matches = false;
  for (const stored& s : sh.chunks) {
    // The filter looks only at what a document's chunks share.
    if (&s.Common() != last) {
      last = &s.Common();
      matches = Matches(f, last->head);
    }
    if (!matches) continue;
    const Chunk& head = last->head;
    views.push_back(ScannedChunk{.ID = s.ID(),
                                 .DocumentID = head.DocumentID,
                                 .Index = s.index,
                                 .Title = head.Title,
                                 .Source = head.Source,
                                 .Tags = head.Tags,
                                 .Text = s.Text(),
                                 .Embedding = sh.rows.Row(s.slot),
                                 .EmbedModel = s.model ? std::string_view(*s.model) : "",
                                 .FoldedTitle = last->folded_title,
                                 .FoldedText = s.FoldedText(),
                                 .Runs = &s.Runs(),
                                 .Norm = sh.rows.Norm(s.slot)});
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
  const std::size_t was = documentWeight(it->second), now = documentWeight(d);
  if (it->second.UserID == d.UserID) {
    if (Error err = budget_->Recharge(kStore, d.UserID, was, now)) return err;
  } else {
    if (Error err = budget_->Charge(kStore, d.UserID, now)) return err;
    budget_->Release(it->second.UserID, was);
  }
  it->second = d;
  return {};
}

}  // namespace kuvo::knowledge
