/*
 * Keeps documents and chunks in memory, parted by user account: a part has its own records and
 * lock, while store-wide indexes under index_mu_ tell which part holds an id. Changes through
 * accounts_.Write come in two steps, one picking the parts and one changing their records, and the
 * second returns nullopt when the picked part no longer holds the record. Where both locks are
 * needed, the part's is taken first and index_mu_ inside it; the reverse order could deadlock.
 * What a record weighs is charged to its account's budget before it is stored and released when it
 * goes.
 */
#include "internal/knowledge/memory_repo.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>

#include "internal/knowledge/search.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::knowledge {
namespace {

// The results from the offset on, cut to limit when limit is above 0.
template <class T>
std::vector<T> page(std::vector<T> all, int limit, int offset) {
  // A negative offset counts as 0. Of five results, offset 2 and limit 2 drop the first two and
  // leave the third and fourth.
  const std::size_t from = offset < 0 ? 0 : static_cast<std::size_t>(offset);
  if (from >= all.size()) return {};
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(from));
  if (limit > 0 && static_cast<std::size_t>(limit) < all.size()) all.resize(limit);
  return all;
}

bool newestFirst(const Document& a, const Document& b) {
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
  // The id settles ties, so documents created at the same instant keep one order from page to
  // page.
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
// What keeping a chunk costs beside its bytes: its entries in the indexes by id (the store's and
// its account's) and by document.
constexpr std::size_t kChunkBookkeeping = 128;

// A document's weight: the record, and the fields its chunks keep once for all of them.
std::size_t documentWeight(const Document& d) {
  // The weight is not kept anywhere: deletes and updates work it out again from the stored record,
  // so it must depend on nothing but the document.
  std::size_t n = sizeof(Document) + sizeof(Chunk) + 2 * kChunkBookkeeping;
  for (const std::string* f : {&d.ID, &d.UserID, &d.ProjectID, &d.Title, &d.Source, &d.Filename,
                               &d.ContentType, &d.Hash, &d.Status}) {
    n += limits::HeapBytes(*f);
  }
  n += 2 * (limits::HeapBytes(d.Title) + limits::HeapBytes(d.Source));
  // A tag counts twice, for the document's own list and for the copy in the head its chunks share.
  for (const std::string& t : d.Tags) n += 2 * (sizeof(std::string) + limits::HeapBytes(t));
  return n;
}

}  // namespace

// A null budget or null turns are replaced by the store's own, so the other methods can use both
// without a check.
MemoryRepo::MemoryRepo(std::shared_ptr<limits::Budget> budget,
                       std::shared_ptr<limits::Turns> searches,
                       std::chrono::milliseconds search_wait)
    : budget_(budget ? std::move(budget) : limits::NewBudget()),
      searches_(searches ? std::move(searches) : std::make_shared<limits::Turns>()),
      search_wait_(search_wait) {}

// Leaves the search wait at the constructor's default.
std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget,
                                          std::shared_ptr<limits::Turns> searches) {
  return std::make_shared<MemoryRepo>(std::move(budget), std::move(searches));
}

namespace {

// Compares exactly the fields AddChunks copies into a shared head. A field added there must be
// added here too, or a chunk would take over the value of the chunk before it.
bool sameDocumentFields(const Chunk& a, const Chunk& b) {
  return a.DocumentID == b.DocumentID && a.UserID == b.UserID && a.ProjectID == b.ProjectID &&
         a.Title == b.Title && a.Source == b.Source && a.Tags == b.Tags &&
         a.CreatedAt == b.CreatedAt;
}

}  // namespace

// Packs the runs, the id, the text and the folded text into one block, in the order the accessors
// below count on. With an id of 5 bytes and a text of 10, the text starts 5 bytes after the runs
// and the folded text 15 bytes after them. The block stays in place when the object is moved, so
// views of the id held by the indexes outlive a move or a growing vector.
MemoryRepo::stored::stored(std::shared_ptr<const common> c, const Chunk& chunk)
    : index(chunk.Index), common_(std::move(c)) {
  const std::string folded = fold(chunk.Text);
  id_size_ = static_cast<std::uint32_t>(chunk.ID.size());
  text_size_ = static_cast<std::uint32_t>(chunk.Text.size());
  folded_size_ = static_cast<std::uint32_t>(folded.size());
  bytes_ = std::make_unique_for_overwrite<char[]>(sizeof(text::Trigrams) + id_size_ + text_size_ +
                                                  folded_size_);
  // A new char array is aligned for ordinary types, so the runs can be built at its front. Freeing
  // the array runs no destructor for them, so Trigrams must own nothing.
  auto* runs = new (bytes_.get()) text::Trigrams();
  runs->Add(common_->folded_title);
  runs->Add(folded);
  char* at = bytes_.get() + sizeof(text::Trigrams);
  at = std::copy(chunk.ID.begin(), chunk.ID.end(), at);
  at = std::copy(chunk.Text.begin(), chunk.Text.end(), at);
  std::copy(folded.begin(), folded.end(), at);
}

const text::Trigrams& MemoryRepo::stored::Runs() const {
  // The object was made by placement new inside a char array; launder is what lets a pointer to
  // the array reach it lawfully.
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

// No vector, or one of 384 floats, is charged as 768; one of 1024 is charged for 256 floats more.
std::size_t MemoryRepo::stored::Weight(std::size_t dims) const {
  return sizeof(stored) + kChunkBookkeeping + sizeof(text::Trigrams) + id_size_ + text_size_ +
         folded_size_ + std::max(dims, kVectorRoom) * sizeof(float);
}

// Works out the present charge from the length of the stored row, so it has to be called before
// that row is replaced or dropped.
std::size_t MemoryRepo::chargedFor(const records& r, const stored& s) {
  return s.Weight(r.rows.Row(s.slot).size());
}

// Keeps one copy of a model's name per account and lets the chunks point at it. This needs a set
// whose elements stay put as it grows, and names are not taken out while chunks point at them.
const std::string* MemoryRepo::modelName(records& r, const std::string& model) {
  return &*r.models.insert(model).first;
}

// Joins the shared head, the chunk's own fields and its vector row into a record that shares
// nothing with the store. The caller holds the part's lock; the result may be used after it is let
// go.
Chunk MemoryRepo::copyOut(const records& r, const stored& s) {
  Chunk c = s.Common().head;
  c.ID = s.ID();
  c.Index = s.index;
  c.Text = s.Text();
  const std::span<const float> v = r.rows.Row(s.slot);
  c.Embedding.assign(v.begin(), v.end());
  if (s.model) c.EmbedModel = *s.model;
  return c;
}

// Removals shift the chunks behind them, so positions are written anew: after b goes from a, b, c,
// the entry for c changes from 2 to 1. It overwrites but does not erase, so the caller must
// already have taken the removed ids out of chunk_at.
void MemoryRepo::reindex(records& r) {
  if (r.chunks.empty()) {
    // What the chunks held goes with them.
    r.chunks = std::vector<stored>();
    // Assigned afresh and not cleared, as clear may keep the memory.
    r.chunk_at = decltype(r.chunk_at)();
    r.rows = vecmath::Rows<4>();
    return;
  }
  for (std::size_t i = 0; i < r.chunks.size(); ++i) r.chunk_at[r.chunks[i].ID()] = i;
}

// The owning pointer is taken under the index lock, so the part stays alive after the lock is
// gone. The answer can be out of date by the time the part is locked, which is why callers look
// the id up again in the part's records.
template <class Index>
MemoryRepo::partPtr MemoryRepo::holderIn(const Index& index, std::string_view id) const {
  std::lock_guard lock(index_mu_);
  auto at = index.find(typename Index::key_type(id));
  return at == index.end() ? nullptr : at->second->shared_from_this();
}

// A chunk is filed under its own UserID, so one document's chunks can lie in several parts. The
// index lock ends with this call, leaving callers free to lock the parts.
std::vector<MemoryRepo::partPtr> MemoryRepo::holdingChunksOf(
    const std::string& document_id) const {
  std::vector<partPtr> out;
  std::lock_guard index(index_mu_);
  if (auto it = chunks_of_.find(document_id); it != chunks_of_.end()) {
    for (part* p : it->second) out.push_back(p->shared_from_this());
  }
  return out;
}

Result<limits::Turns::Turn> MemoryRepo::searchTurn(const Context& ctx, const std::string& user) {
  return searches_->Search(user, ctx, search_wait_);
}

Error MemoryRepo::AddChunks(const Context&, const std::vector<Chunk>& chunks) {
  if (chunks.empty()) return {};
  // A later copy in the same list replaces the earlier one.
  std::unordered_map<std::string_view, std::size_t> last_copy;
  // For the ids a, b, a this ends with a at 2 and b at 1, so the loop below passes over index 0.
  for (std::size_t i = 0; i < chunks.size(); ++i) last_copy[chunks[i].ID] = i;

  // Made before any lock is taken, folding the texts being most of the work, so that what they
  // weigh is charged first.
  std::vector<std::pair<const Chunk*, stored>> made;
  made.reserve(last_copy.size());
  std::map<std::string, std::size_t> weight;  // by user
  std::shared_ptr<const common> last;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    if (last_copy[c.ID] != i) continue;
    // Neighbours with the same document fields share one head, so the title is folded and stored
    // once for the run. A change of document in the list starts a new head.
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

  std::map<std::string, partPtr> to;  // by user
  return accounts_.Write(
      [&]() -> Result<std::vector<partPtr>> {
        std::vector<partPtr> picked;
        // The part is kept in the map as well, for the second step to find it by user; picking
        // again simply overwrites the entry.
        for (const auto& [user, w] : weight) picked.push_back(to[user] = accounts_.Made(user));
        return picked;
      },
      [&]() -> std::optional<Error> {
        {
          // Duplicates are looked for, budgets charged and ids entered under one hold of the index
          // lock, so no other add can claim the same id in between. What can be refused is refused
          // before a record changes.
          std::lock_guard index(index_mu_);
          for (const Chunk& c : chunks) {
            if (chunk_at_.contains(c.ID)) return ErrDuplicateDocument;
          }
          for (auto it = weight.begin(); it != weight.end(); ++it) {
            if (Error err = budget_->Charge(kStore, it->first, it->second)) {
              // Gives back what the users before the refused one were charged: if the third of
              // three is refused, the first two are released.
              for (auto back = weight.begin(); back != it; ++back) {
                budget_->Release(back->first, back->second);
              }
              return err;
            }
          }
          for (const auto& [c, s] : made) {
            part* p = to.at(c->UserID).get();
            // The id is a view into the chunk's own block, which stays put when the chunk moves
            // into the records below.
            chunk_at_.emplace(s.ID(), p);
            std::vector<part*>& holders = chunks_of_[c->DocumentID];
            if (std::find(holders.begin(), holders.end(), p) == holders.end()) {
              holders.push_back(p);
            }
          }
        }
        // The chunks are moved out of made after the last refusal has been ruled out.
        for (auto& [c, s] : made) {
          records& r = to.at(c->UserID)->records;
          stored& kept = r.chunks.emplace_back(std::move(s));
          // Numbers grow with each chunk appended, which keeps the vector sorted by seq; the
          // binary search in ScanChunks depends on it.
          kept.seq = r.next_seq++;
          kept.slot = r.rows.Set(kept.slot, c->Embedding);
          if (!c->EmbedModel.empty()) kept.model = modelName(r, c->EmbedModel);
          r.chunk_at[kept.ID()] = r.chunks.size() - 1;
          r.by_document[c->DocumentID].push_back(kept.ID());
        }
        return Error();
      });
}

Result<std::vector<Chunk>> MemoryRepo::ChunksOfDocument(const Context&,
                                                        const std::string& document_id,
                                                        int limit, int offset) {
  std::vector<Chunk> out;
  for (const partPtr& p : holdingChunksOf(document_id)) {
    std::shared_lock lock(p->mu);
    const records& r = p->records;
    if (auto ids = r.by_document.find(document_id); ids != r.by_document.end()) {
      out.reserve(out.size() + ids->second.size());
      for (std::string_view id : ids->second) {
        // The lookup with at counts on by_document and chunk_at naming the same chunks, which
        // holds because adds and removals change both under the part's lock.
        out.push_back(copyOut(r, r.chunks[r.chunk_at.at(id)]));
      }
    }
  }
  // Sorted after the parts are gathered, so offset and limit count across owners and not within
  // one part.
  std::sort(out.begin(), out.end(),
            [](const Chunk& a, const Chunk& b) { return a.Index < b.Index; });
  return page(std::move(out), limit, offset);
}

Result<std::int64_t> MemoryRepo::CountDocuments(const Context&, const DocumentFilter& f) {
  return accounts_.Read(f.UserID, [&](const records& r) {
    return static_cast<std::int64_t>(std::count_if(
        r.docs.begin(), r.docs.end(), [&](const auto& kv) { return Matches(f, kv.second); }));
  });
}

Error MemoryRepo::CreateDocument(const Context&, const Document& d) {
  const std::size_t w = documentWeight(d);
  partPtr p;
  return accounts_.Write(
      [&]() -> Result<std::vector<partPtr>> { return std::vector{p = accounts_.Made(d.UserID)}; },
      [&]() -> std::optional<Error> {
        // Looks through this account alone, so two users may store the same content. The account's
        // lock, held until the document is in, keeps two equal uploads from both passing.
        for (const auto& [id, other] : p->records.docs) {
          if (other.Hash == d.Hash) return ErrDuplicateDocument;
        }
        {
          std::lock_guard index(index_mu_);
          // Ids, unlike hashes, are unique across accounts. The budget is charged last, so neither
          // kind of duplicate leaves a charge behind.
          if (doc_at_.contains(d.ID)) return ErrDuplicateDocument;
          if (Error err = budget_->Charge(kStore, d.UserID, w)) return err;
          doc_at_.emplace(d.ID, p.get());
        }
        p->records.docs.emplace(d.ID, d);
        return Error();
      });
}

// Removes the document's chunks from one part and returns how many went. The caller must hold the
// part's lock for writing and must not hold index_mu_, which is taken here.
std::size_t MemoryRepo::eraseChunksOf(part& p, const std::string& document_id) {
  records& r = p.records;
  auto ids = r.by_document.find(document_id);
  if (ids == r.by_document.end()) return 0;
  const std::size_t removed = ids->second.size();
  {
    // Out of the store's index before the ids they are found by go.
    std::lock_guard index(index_mu_);
    for (std::string_view id : ids->second) chunk_at_.erase(id);
    if (auto holders = chunks_of_.find(document_id); holders != chunks_of_.end()) {
      std::erase(holders->second, &p);
      if (holders->second.empty()) chunks_of_.erase(holders);
    }
  }
  // Its ids are views into the chunks' blocks, so the list goes before the chunks do.
  r.by_document.erase(ids);
  std::size_t freed = 0;
  // The order inside matters: the charge is read while the vector row still exists, and the id
  // leaves chunk_at while the block it points into is still there.
  std::erase_if(r.chunks, [&](const stored& s) {
    if (s.Common().head.DocumentID != document_id) return false;
    freed += chargedFor(r, s);
    r.rows.Drop(s.slot);
    r.chunk_at.erase(s.ID());
    return true;
  });
  budget_->Release(p.account, freed);
  reindex(r);
  return removed;
}

std::size_t MemoryRepo::eraseChunksEverywhere(const std::string& document_id) {
  std::size_t removed = 0;
  // Parts are locked one after another, not together. The pointer in hand keeps a part alive
  // through the unlock even when it has just been retired as empty.
  for (const partPtr& p : holdingChunksOf(document_id)) {
    std::unique_lock lock(p->mu);
    removed += eraseChunksOf(*p, document_id);
    accounts_.RetireIfEmpty(*p);
  }
  return removed;
}

Error MemoryRepo::DeleteChunks(const Context&, const std::string& document_id) {
  // An unknown document is no error: there is simply nothing to erase.
  eraseChunksEverywhere(document_id);
  return {};
}

Error MemoryRepo::DeleteDocument(const Context&, const std::string& id) {
  partPtr p;
  Error err = accounts_.Write(
      [&]() -> Result<std::vector<partPtr>> {
        if (!(p = holderIn(doc_at_, id))) return Fail(ErrNotFound);
        return std::vector{p};
      },
      [&]() -> std::optional<Error> {
        auto it = p->records.docs.find(id);
        if (it == p->records.docs.end()) return std::nullopt;  // moved or gone meanwhile
        // The chunks first, with the document under the same lock.
        eraseChunksOf(*p, id);
        // Weighed from the stored record, so this has to come before the erase below.
        budget_->Release(p->account, documentWeight(it->second));
        {
          std::lock_guard index(index_mu_);
          doc_at_.erase(id);
        }
        p->records.docs.erase(it);
        return Error();
      });
  if (err) return err;
  // Chunks given another owner than the document's.
  eraseChunksEverywhere(id);
  return {};
}

Result<std::int64_t> MemoryRepo::RemoveOrphanChunks(const Context&) {
  // A document and its chunks go together under their account's lock; chunks added for a
  // document already gone are all that can be left here.
  std::int64_t removed = 0;
  for (const partPtr& p : accounts_.All()) {
    std::unique_lock lock(p->mu);
    // The ids are copied out first, because eraseChunksOf takes index_mu_ itself and removes
    // entries from the very map walked here.
    std::vector<std::string> orphans;
    {
      std::lock_guard index(index_mu_);
      for (const auto& [document, ids] : p->records.by_document) {
        if (!doc_at_.contains(document)) orphans.push_back(document);
      }
    }
    for (const std::string& id : orphans) {
      removed += static_cast<std::int64_t>(eraseChunksOf(*p, id));
    }
    accounts_.RetireIfEmpty(*p);
  }
  return removed;
}

Result<Document> MemoryRepo::GetDocument(const Context&, const std::string& id) {
  for (;;) {
    // A document that is gone for good has left the index as well, so the next round ends with
    // ErrNotFound.
    const partPtr p = holderIn(doc_at_, id);
    if (!p) return Fail(ErrNotFound);
    std::shared_lock lock(p->mu);
    if (auto it = p->records.docs.find(id); it != p->records.docs.end()) return it->second;
    // Moved to another account or gone meanwhile: looked up again.
  }
}

Result<Document> MemoryRepo::GetDocumentByHash(const Context&, const std::string& user_id,
                                               const std::string& hash) {
  return accounts_.Read(user_id, [&](const records& r) -> Result<Document> {
    for (const auto& [id, d] : r.docs) {
      if (d.Hash == hash) return d;
    }
    return Fail(ErrNotFound);
  });
}

Result<std::vector<Document>> MemoryRepo::ListDocuments(const Context& ctx,
                                                        const DocumentFilter& f, int limit,
                                                        int offset) {
  // Looking for a phrase reads every document of the account: it is one of its searches.
  std::optional<limits::Turns::Turn> turn;
  if (!f.UserID.empty() && !unicode::TrimSpace(f.Query).empty()) {
    auto took = searchTurn(ctx, f.UserID);
    if (!took) return Fail(took.error());
    // Kept in the function's scope, so the turn is held until the listing is done.
    turn = std::move(*took);
  }
  return accounts_.Read(f.UserID, [&](const records& r) {
    // The pointers are good only inside this callback, while the records are held; the page is
    // copied before it returns.
    std::vector<const Document*> found;
    for (const auto& [id, d] : r.docs) {
      if (Matches(f, d)) found.push_back(&d);
    }
    // Only the page is ordered and copied.
    std::vector<Document> out;
    const std::size_t from = offset < 0 ? 0 : static_cast<std::size_t>(offset);
    if (from >= found.size()) return out;
    std::size_t to = found.size();
    if (limit > 0) to = std::min(to, from + static_cast<std::size_t>(limit));
    // Sorting starts at the front even for a later page: offset 20 and limit 10 of 500 put the
    // first 30 in order, and positions 20 to 29 are copied.
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(to), found.end(),
                      [](const Document* a, const Document* b) { return newestFirst(*a, *b); });
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) out.push_back(*found[i]);
    return out;
  });
}

// Runs keep under the part's shared lock, so keep may take index_mu_ but must not lock a part. The
// parts are read in turn, so the list is not a picture of one instant.
template <class Keep>
std::vector<Document> MemoryRepo::oldestWhere(Keep keep) const {
  std::vector<Document> out;
  for (const partPtr& p : accounts_.All()) {
    std::shared_lock lock(p->mu);
    for (const auto& [id, d] : p->records.docs) {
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
  return oldestWhere([&](const Document& d) {
    // A document that counts no chunks has none to miss.
    if (d.Status != StatusReady || d.ChunkCount <= 0) return false;
    std::lock_guard index(index_mu_);
    return !chunks_of_.contains(d.ID);
  });
}

Result<std::vector<Chunk>> MemoryRepo::SearchableChunks(const Context&, const ChunkFilter& f) {
  return accounts_.Read(f.UserID, [&](const records& r) {
    std::vector<Chunk> out;
    for (const stored& s : r.chunks) {
      // The shared head is enough, since the chunk filter looks at the user, project, document and
      // tags alone. A condition on a chunk's own text or index would need more than the head, here
      // and in ScanChunks.
      if (Matches(f, s.Common().head)) out.push_back(copyOut(r, s));
    }
    return out;
  });
}

Error MemoryRepo::SetChunkEmbedding(const Context&, const std::string& chunk_id,
                                    const std::vector<float>& vector, const std::string& model) {
  partPtr p;
  return accounts_.Write(
      [&]() -> Result<std::vector<partPtr>> {
        if (!(p = holderIn(chunk_at_, chunk_id))) return Fail(ErrNotFound);
        return std::vector{p};
      },
      [&]() -> std::optional<Error> {
        records& r = p->records;
        auto at = r.chunk_at.find(chunk_id);
        if (at == r.chunk_at.end()) return std::nullopt;  // gone meanwhile
        stored& s = r.chunks[at->second];
        // Swaps the old charge for the new one before the vector is touched, so a refusal leaves
        // the old embedding in place. Up to 768 floats both weights are equal, as that room was
        // charged when the chunk was added.
        if (Error err =
                budget_->Recharge(kStore, p->account, chargedFor(r, s), s.Weight(vector.size()))) {
          return err;
        }
        s.slot = r.rows.Set(s.slot, vector);
        s.model = modelName(r, model);
        return Error();
      });
}

Error MemoryRepo::ScanChunks(const Context& ctx, const ChunkFilter& f, std::size_t batch,
                             const Batch& fn) {
  // A batch of 0 would make slices of 0 chunks, and the loop below would not move on.
  batch = std::max<std::size_t>(batch, 1);
  const partPtr p = accounts_.Find(f.UserID);
  // A user without records gets no call of fn, and takes no turn either.
  if (!p) return ctx.Err();
  auto turn = searchTurn(ctx, f.UserID);
  if (!turn) return turn.error();
  // A slice ends after so many chunks whatever the filter lets through, so that the account's
  // writers wait for one slice at most.
  const std::size_t slice = std::min(batch, limits::kStoreReadSlice);
  const records& r = p->records;
  std::vector<ScannedChunk> views;
  views.reserve(std::min(batch, slice));
  // The scan goes by the chunks' order of arrival, so one that lets writers in between slices
  // goes on after the last chunk it looked at, wherever removals moved it.
  std::uint64_t next = 0;
  for (;;) {
    bool end = false;
    {
      std::shared_lock lock(p->mu);
      // If the last chunk looked at was number 7, next is 8; should 8 and 9 be removed between
      // slices, the search lands on 10. Chunks added meanwhile have higher numbers and are reached
      // as well.
      auto it = std::lower_bound(r.chunks.begin(), r.chunks.end(), next,
                                 [](const stored& s, std::uint64_t seq) { return s.seq < seq; });
      // Forgotten at every slice: once the lock is let go, a head may be freed and its address
      // used by another.
      const common* last = nullptr;
      bool matches = false;
      for (std::size_t looked = 0; it != r.chunks.end() && looked < slice; ++it, ++looked) {
        const stored& s = *it;
        // Moved on before the filter is asked, so chunks that do not match are not looked at again
        // in the next slice.
        next = s.seq + 1;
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
                                     .Embedding = r.rows.Row(s.slot),
                                     .EmbedModel = s.model ? std::string_view(*s.model) : "",
                                     .FoldedTitle = last->folded_title,
                                     .FoldedText = s.FoldedText(),
                                     .Runs = &s.Runs(),
                                     .Norm = r.rows.Norm(s.slot)});
      }
      end = it == r.chunks.end();
      // The views are of the records: shown while the lock holds them still.
      if (!views.empty()) {
        // Asked just before the views are shown, so a context that has ended sees no further
        // batch.
        if (ctx.Done()) return ctx.Err();
        fn(views);
        views.clear();
      }
    }
    if (end) return ctx.Err();
  }
}

Error MemoryRepo::UpdateDocument(const Context&, const Document& d) {
  const std::size_t now = documentWeight(d);
  partPtr from, to;
  return accounts_.Write(
      [&]() -> Result<std::vector<partPtr>> {
        if (!(from = holderIn(doc_at_, d.ID))) return Fail(ErrNotFound);
        // When the owner stays the same, both names mean one part, and the list handed to Write
        // holds it twice.
        to = from->account == d.UserID ? from : accounts_.Made(d.UserID);
        return std::vector{from, to};
      },
      [&]() -> std::optional<Error> {
        auto it = from->records.docs.find(d.ID);
        if (it == from->records.docs.end()) return std::nullopt;  // moved or gone meanwhile
        // Taken now, because both branches below overwrite or erase the stored record.
        const std::size_t was = documentWeight(it->second);
        if (from == to) {
          if (Error err = budget_->Recharge(kStore, d.UserID, was, now)) return err;
          it->second = d;
          return Error();
        }
        // The document moves to its new owner's records; its chunks stay with theirs.
        {
          std::lock_guard index(index_mu_);
          // The new owner is charged before the old one is released, so a refusal leaves the
          // document, its index entry and its charge where they were.
          if (Error err = budget_->Charge(kStore, d.UserID, now)) return err;
          doc_at_[d.ID] = to.get();
        }
        budget_->Release(from->account, was);
        from->records.docs.erase(it);
        to->records.docs.emplace(d.ID, d);
        return Error();
      });
}

}  // namespace kuvo::knowledge
