/*
 * Stores knowledge documents and their chunks in two database collections, converting between the
 * structs and the stored form on the way in and out. Reads build a filter, run it through
 * documents(), chunks() or document() and decode what comes back; writes encode first and turn
 * duplicate keys and unmatched ids into the knowledge package's own errors. The two collections
 * are linked by a chunk's documentId, so deletion removes chunks before their document, and
 * separate queries find documents whose indexing, embedding or chunks are incomplete. Account-wide
 * chunk reads go either into one vector or through a cursor in batches, both with the same filter.
 */
#include "internal/mongostore/knowledge_repo.hpp"

#include <algorithm>

#include "internal/mongostore/codec.hpp"
#include "internal/mongostore/knowledge_parts.hpp"
#include "internal/mongostore/orphans.hpp"
#include "internal/mongostore/text_filter.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::mongostore {

using storage::Doc;
using storage::View;
namespace kn = knowledge;

namespace {

// Returned before the database is asked when a document to create or update has an empty ID.
const Error ErrDocumentID = errors::New("mongostore: belge kimliği gerekli");

// Project, source, filename and content type are left out when empty instead of being stored as
// empty strings, so a condition on the presence of one of these fields tells set from unset. The
// field names must stay in step with decodeDocument and with the filters and sorts below, which
// spell them again.
Doc encodeDocument(const kn::Document& d) {
  Doc b;
  b.Str("_id", d.ID).Str("userId", d.UserID);
  if (!d.ProjectID.empty()) b.Str("projectId", d.ProjectID);
  b.Str("title", d.Title);
  if (!d.Source.empty()) b.Str("source", d.Source);
  if (!d.Filename.empty()) b.Str("filename", d.Filename);
  if (!d.ContentType.empty()) b.Str("contentType", d.ContentType);
  b.Strs("tags", d.Tags).Str("hash", d.Hash).Int("sizeBytes", d.SizeBytes);
  b.Str("status", d.Status).Int("chunkCount", d.ChunkCount).Int("embeddedCount", d.EmbeddedCount);
  b.Time("createdAt", d.CreatedAt).Time("updatedAt", d.UpdatedAt);
  return b;
}

// The reverse of encodeDocument. projectId, source, filename and contentType may be absent from
// what is read here, since they are not written when empty.
kn::Document decodeDocument(const View& v) {
  kn::Document d;
  d.ID = v.Str("_id");
  d.UserID = v.Str("userId");
  d.ProjectID = v.Str("projectId");
  d.Title = v.Str("title");
  d.Source = v.Str("source");
  d.Filename = v.Str("filename");
  d.ContentType = v.Str("contentType");
  d.Tags = v.Strs("tags");
  d.Hash = v.Str("hash");
  d.SizeBytes = v.Int("sizeBytes");
  d.Status = v.Str("status");
  d.ChunkCount = static_cast<int>(v.Int("chunkCount"));
  d.EmbeddedCount = static_cast<int>(v.Int("embeddedCount"));
  d.CreatedAt = v.Time("createdAt");
  d.UpdatedAt = v.Time("updatedAt");
  return d;
}

// A chunk carries its own userId, projectId, title, source and tags, so searches can filter chunks
// by owner, project and tag without reading the document it belongs to.
Doc encodeChunk(const kn::Chunk& c) {
  Doc b;
  b.Str("_id", c.ID).Str("documentId", c.DocumentID).Str("userId", c.UserID);
  if (!c.ProjectID.empty()) b.Str("projectId", c.ProjectID);
  b.Int("index", c.Index).Str("text", c.Text).Str("title", c.Title);
  if (!c.Source.empty()) b.Str("source", c.Source);
  b.Strs("tags", c.Tags);
  // A chunk stored before it has a vector gets no embedding field at all; SetChunkEmbedding adds
  // the field later, together with the model name.
  if (!c.Embedding.empty()) b.Floats("embedding", c.Embedding);
  if (!c.EmbedModel.empty()) b.Str("embedModel", c.EmbedModel);
  b.Time("createdAt", c.CreatedAt);
  return b;
}

}  // namespace

// Outside the unnamed namespace because the vector search half decodes chunks with it too. The
// vector is read along with the text, so each decoded chunk holds its full embedding in memory.
kn::Chunk DecodeChunk(const View& v) {
  kn::Chunk c;
  c.ID = v.Str("_id");
  c.DocumentID = v.Str("documentId");
  c.UserID = v.Str("userId");
  c.ProjectID = v.Str("projectId");
  c.Index = static_cast<int>(v.Int("index"));
  c.Text = v.Str("text");
  c.Title = v.Str("title");
  c.Source = v.Str("source");
  c.Tags = v.Strs("tags");
  c.Embedding = v.Floats("embedding");
  c.EmbedModel = v.Str("embedModel");
  c.CreatedAt = v.Time("createdAt");
  return c;
}

// The chunk conditions after the owner, shared by the searchable, unembedded and vector queries:
// the project, documents and tags where given. Every value is a plain string, or a tag's pattern.
void AppendChunkFilter(Doc& filter, const kn::ChunkFilter& f) {
  if (!f.ProjectID.empty()) filter.Str("projectId", f.ProjectID);
  // An empty list must add no condition: $in with an empty array matches nothing, while no
  // documents given means all of them. With IDs a and b the condition is documentId in [a, b].
  if (!f.DocumentIDs.empty()) filter.Sub("documentId", Doc().Strs("$in", f.DocumentIDs));
  if (!f.Tags.empty()) AddTagCondition(filter, "tags", f.Tags);
}

namespace {

// The document filter of a list or count; the owner is always set by the caller's check.
Doc documentFilter(const kn::DocumentFilter& f) {
  // CountDocuments and ListDocuments both build their filter here, so a total and the pages under
  // it cover the same documents.
  Doc filter;
  filter.Str("userId", f.UserID);
  if (!f.ProjectID.empty()) filter.Str("projectId", f.ProjectID);
  if (!f.Status.empty()) filter.Str("status", f.Status);
  if (!f.Tag.empty()) AddTagCondition(filter, "tags", {f.Tag});
  AddTextQuery(filter, f.Query, {"title", "source"});
  return filter;
}

Doc byID(const std::string& id) { return std::move(Doc().Str("_id", id)); }

// Zero or negative values leave the option unset: no limit means every match and no offset means
// from the start. A limit of 20 with an offset of 40 returns matches 41 to 60 in the given sort
// order.
storage::FindOpts paged(Doc sort, int limit, int offset) {
  storage::FindOpts o;
  o.sort = std::move(sort);
  if (offset > 0) o.skip = offset;
  if (limit > 0) o.limit = limit;
  return o;
}

// Every match, oldest first with equal times by id: the order background work is resumed in.
storage::FindOpts oldestFirst() {
  return paged(std::move(Doc().Int32("createdAt", 1).Int32("_id", 1)), 0, 0);
}

}  // namespace

// The clock is held as a plain pointer and is not owned, so one passed in must outlive the
// repository. A zero or negative poll interval becomes 2 seconds.
KnowledgeRepo::KnowledgeRepo(storage::Collection docs, storage::Collection chunks,
                             VectorOptions opts)
    : docs_(std::move(docs)),
      chunks_(std::move(chunks)),
      search_(std::move(opts.Commands)),
      clock_(opts.Clock != nullptr ? opts.Clock : &timefmt::System()),
      poll_every_(opts.PollEvery > std::chrono::nanoseconds::zero() ? opts.PollEvery
                                                                     : std::chrono::seconds(2)) {
  // Built from the member, not the parameter, which has already been moved from by the time the
  // body runs.
  if (!search_) search_ = ChunkCommands(chunks_);
}

std::shared_ptr<KnowledgeRepo> NewKnowledgeRepo(const storage::DB& db) {
  return std::make_shared<KnowledgeRepo>(db.Coll("knowledge_documents"),
                                         db.Coll("knowledge_chunks"));
}

Result<std::vector<kn::Document>> KnowledgeRepo::documents(const Context& ctx, const Doc& filter,
                                                           const storage::FindOpts& opts) const {
  return DecodeAll(docs_.Find(ctx, filter, opts), "mongostore: belgeler listelenemedi",
                   "mongostore: sonuçlar okunamadı", decodeDocument);
}

Result<std::vector<kn::Chunk>> KnowledgeRepo::chunks(const Context& ctx, const Doc& filter,
                                                     const storage::FindOpts& opts) const {
  return DecodeAll(chunks_.Find(ctx, filter, opts), "mongostore: parçalar okunamadı",
                   "mongostore: sonuçlar okunamadı", DecodeChunk);
}

// Two outcomes are kept apart: a query that failed is wrapped with its cause, while a query that
// ran and matched nothing becomes ErrNotFound, which callers can test for.
Result<kn::Document> KnowledgeRepo::document(const Context& ctx, const Doc& filter) const {
  auto found = docs_.FindOne(ctx, filter);
  if (!found) return Fail(errors::Wrap(found.error(), "mongostore: belge okunamadı"));
  if (!*found) return Fail(kn::ErrNotFound);
  return decodeDocument((*found)->Read());
}

Error KnowledgeRepo::AddChunks(const Context& ctx, const std::vector<kn::Chunk>& chunks) {
  // Nothing to add is a success and sends no insert; MongoDB rejects an insert with an empty list.
  if (chunks.empty()) return {};
  std::vector<Doc> docs;
  docs.reserve(chunks.size());
  for (const auto& c : chunks) docs.push_back(encodeChunk(c));
  if (Error e = chunks_.InsertMany(ctx, docs)) {
    // A chunk key that already exists is reported with the same error as a duplicate document.
    if (storage::IsDuplicateKey(e)) return kn::ErrDuplicateDocument;
    return errors::Wrap(e, "mongostore: parçalar eklenemedi");
  }
  return {};
}

// Chunks come in index order, their order within the document, so consecutive pages join up. The
// filter names the document alone and not its owner.
Result<std::vector<kn::Chunk>> KnowledgeRepo::ChunksOfDocument(const Context& ctx,
                                                               const std::string& document_id,
                                                               int limit, int offset) {
  return chunks(ctx, Doc().Str("documentId", document_id),
                paged(std::move(Doc().Int32("index", 1)), limit, offset));
}

Result<std::int64_t> KnowledgeRepo::CountDocuments(const Context& ctx,
                                                   const kn::DocumentFilter& f) {
  // Without an owner the answer is 0 and no query is sent; documentFilter relies on this check, as
  // it writes userId unconditionally.
  if (f.UserID.empty()) return 0;
  auto n = docs_.Count(ctx, documentFilter(f));
  if (!n) return Fail(errors::Wrap(n.error(), "mongostore: belgeler sayılamadı"));
  return *n;
}

Error KnowledgeRepo::CreateDocument(const Context& ctx, const kn::Document& d) {
  if (d.ID.empty()) return ErrDocumentID;
  if (Error e = docs_.InsertOne(ctx, encodeDocument(d))) {
    if (storage::IsDuplicateKey(e)) return kn::ErrDuplicateDocument;
    return errors::Wrap(e, "mongostore: belge eklenemedi");
  }
  return {};
}

// The many option is what removes every chunk and not just the first match. Deleting none is a
// success, which lets DeleteDocument be repeated after its chunks have already gone.
Error KnowledgeRepo::DeleteChunks(const Context& ctx, const std::string& document_id) {
  auto r = chunks_.Delete(ctx, Doc().Str("documentId", document_id), {.many = true});
  if (!r) return errors::Wrap(r.error(), "mongostore: parçalar silinemedi");
  return {};
}

Error KnowledgeRepo::DeleteDocument(const Context& ctx, const std::string& id) {
  // Counting first lets an unknown id return ErrNotFound before any chunk is touched.
  auto n = docs_.Count(ctx, byID(id));
  if (!n) return errors::Wrap(n.error(), "mongostore: belge okunamadı");
  if (*n == 0) return kn::ErrNotFound;
  // The chunks before their document: a cut between the two writes leaves a document that
  // finds nothing, which the client was told is not deleted and whose retried delete (or the
  // next start) removes, and never chunks that searches would go on serving after their
  // document has gone.
  if (Error err = DeleteChunks(ctx, id)) return err;
  auto r = docs_.Delete(ctx, byID(id), {});
  if (!r) return errors::Wrap(r.error(), "mongostore: belge silinemedi");
  // Another caller removed it between the count and here.
  if (r->deleted == 0) return kn::ErrNotFound;
  return {};
}

// Groups the chunks by documentId so the database returns one row per document, not one per chunk:
// chunks of d1, d1 and d2 give the set {d1, d2}. It spans all accounts.
Result<std::unordered_set<std::string>> KnowledgeRepo::documentsWithChunks(
    const Context& ctx) const {
  Doc pipeline = Doc::Array();
  pipeline.Push(Doc().Sub("$group", Doc().Str("_id", "$documentId")));
  auto grouped = chunks_.Aggregate(ctx, pipeline);
  if (!grouped) return Fail(errors::Wrap(grouped.error(), "mongostore: parçalar okunamadı"));
  std::unordered_set<std::string> out;
  for (const Doc& g : *grouped) out.insert(g.Read().Str("_id"));
  return out;
}

Result<std::int64_t> KnowledgeRepo::RemoveOrphanChunks(const Context& ctx) {
  return RemoveOrphans(ctx, {chunks_, "documentId", docs_, "parçalar", "belgeler"});
}

Result<kn::Document> KnowledgeRepo::GetDocument(const Context& ctx, const std::string& id) {
  return document(ctx, byID(id));
}

// The hash is matched within one account, so the same content held by two users is two separate
// documents.
Result<kn::Document> KnowledgeRepo::GetDocumentByHash(const Context& ctx,
                                                      const std::string& user_id,
                                                      const std::string& hash) {
  return document(ctx, Doc().Str("userId", user_id).Str("hash", hash));
}

Result<std::vector<kn::Document>> KnowledgeRepo::ListDocuments(const Context& ctx,
                                                               const kn::DocumentFilter& f,
                                                               int limit, int offset) {
  if (f.UserID.empty()) return std::vector<kn::Document>{};
  // Newest first; the id breaks ties between equal times, without which documents created at the
  // same moment could repeat or go missing between pages.
  storage::FindOpts o =
      paged(std::move(Doc().Int32("createdAt", -1).Int32("_id", 1)), limit, offset);
  // A search reads every document of the account: it counts against the account's share.
  if (!unicode::TrimSpace(f.Query).empty()) o.caller = f.UserID;
  return documents(ctx, documentFilter(f), o);
}

// Covers every account, since the filter has the status and no owner.
Result<std::vector<kn::Document>> KnowledgeRepo::PendingDocuments(const Context& ctx) {
  return documents(ctx, Doc().Str("status", kn::StatusIndexing), oldestFirst());
}

Result<std::vector<kn::Document>> KnowledgeRepo::PartialDocuments(const Context& ctx) {
  // $expr compares two fields of one document, which a plain filter cannot.
  Doc filter;
  // The leading $ makes each name a field's value and not a literal string. A ready document with
  // 3 of 10 chunks embedded matches; 10 of 10 and 0 of 0 do not.
  filter.Str("status", kn::StatusReady)
      .Sub("$expr", Doc().Strs("$lt", {"$embeddedCount", "$chunkCount"}));
  return documents(ctx, filter, oldestFirst());
}

// Finds ready documents that claim chunks but have none stored. The candidates are read from the
// documents collection, then those whose id is in the set from documentsWithChunks are dropped,
// which keeps the oldest-first order.
Result<std::vector<kn::Document>> KnowledgeRepo::ChunklessDocuments(const Context& ctx) {
  auto with_chunks = documentsWithChunks(ctx);
  if (!with_chunks) return Fail(with_chunks.error());
  Doc filter;
  // A document recorded with zero chunks is consistent with having none stored, so it is not a
  // candidate.
  filter.Str("status", kn::StatusReady).Sub("chunkCount", Doc().Int("$gt", 0));
  auto docs = documents(ctx, filter, oldestFirst());
  if (!docs) return docs;
  std::erase_if(*docs, [&](const kn::Document& d) { return with_chunks->contains(d.ID); });
  return docs;
}

namespace {

// Writes the owner condition unconditionally, so callers must have turned away an empty UserID
// first.
Doc searchableFilter(const kn::ChunkFilter& f) {
  Doc filter;
  filter.Str("userId", f.UserID);
  AppendChunkFilter(filter, f);
  return filter;
}

}  // namespace

storage::FindOpts KnowledgeRepo::searchOf(const kn::ChunkFilter& f) {
  // A search reads every chunk of the account: it counts against the account's share.
  storage::FindOpts o;
  o.caller = f.UserID;
  return o;
}

// Loads every matching chunk, embedding included, with no limit or sort; ScanChunks reads the same
// set while holding one batch at a time.
Result<std::vector<kn::Chunk>> KnowledgeRepo::SearchableChunks(const Context& ctx,
                                                               const kn::ChunkFilter& f) {
  if (f.UserID.empty()) return std::vector<kn::Chunk>{};
  return chunks(ctx, searchableFilter(f), searchOf(f));
}

// Chunks gather in held until a batch is full, are shown to fn and then cleared. With a batch of
// 100 and 250 matches, fn's batches are 100, 100 and a final 50. Batches shown before an error are
// not taken back, so a caller must discard partial results when this fails.
Error KnowledgeRepo::ScanChunks(const Context& ctx, const kn::ChunkFilter& f, std::size_t batch,
                                const Batch& fn) {
  if (f.UserID.empty()) return {};
  storage::FindOpts opts = searchOf(f);
  // A batch of 0 is raised to 1. The same number sets the cursor's batch size and the point at
  // which held is shown.
  opts.batch_size = static_cast<std::int64_t>(std::max<std::size_t>(batch, 1));
  std::vector<kn::Chunk> held;
  held.reserve(static_cast<std::size_t>(opts.batch_size));
  Error gone;
  auto show = [&] {
    // The context is checked before each batch, not each chunk. Its error is kept in gone because
    // the row callback can only return false to stop the read.
    if ((gone = ctx.Err())) return false;
    kn::ShowChunks(held, fn);
    held.clear();
    return true;
  };
  auto read = chunks_.FindEach(ctx, searchableFilter(f), opts, [&](const View& v) {
    held.push_back(DecodeChunk(v));
    // While the batch is not full the left side is true and show is not called; once full, the
    // result of show decides whether reading goes on.
    return held.size() < static_cast<std::size_t>(opts.batch_size) || show();
  });
  if (!read) {
    return errors::Wrap(read.error().err, read.error().reading ? "mongostore: sonuçlar okunamadı"
                                                               : "mongostore: parçalar okunamadı");
  }
  // Shows the last, partly filled batch. After a cancellation it is skipped, since held then still
  // has a batch that must not be shown; if the context ends just here, show records it in gone.
  if (!gone && !held.empty()) show();
  return gone;
}

// Vector and model name are set in one update, so a chunk is not left with a vector labelled by
// another model. The chunk's other fields stay as they are.
Error KnowledgeRepo::SetChunkEmbedding(const Context& ctx, const std::string& chunk_id,
                                       const std::vector<float>& vector,
                                       const std::string& model) {
  Doc set;
  set.Floats("embedding", vector).Str("embedModel", model);
  auto r = chunks_.UpdateOne(ctx, byID(chunk_id), Doc().Sub("$set", set));
  if (!r) return errors::Wrap(r.error(), "mongostore: embedding yazılamadı");
  // Tests matched and not modified, so writing the same vector again still succeeds.
  if (r->matched == 0) return kn::ErrNotFound;
  return {};
}

// Encodes the whole document, so the caller must pass a complete one, typically read beforehand,
// and not just the changed fields. Chunks are not touched here.
Error KnowledgeRepo::UpdateDocument(const Context& ctx, const kn::Document& d) {
  if (d.ID.empty()) return ErrDocumentID;
  auto r = ReplaceSettled(ctx, docs_, byID(d.ID), encodeDocument(d));
  if (!r) {
    if (storage::IsDuplicateKey(r.error())) return kn::ErrDuplicateDocument;
    return errors::Wrap(r.error(), "mongostore: belge güncellenemedi");
  }
  if (r->matched == 0) return kn::ErrNotFound;
  return {};
}

}  // namespace kuvo::mongostore
