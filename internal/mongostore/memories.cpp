/*
 * Stores memories as documents in one collection and turns them back into memory values. Writes of
 * a whole memory go through Encode and reads end in DecodeMemory, so the two must agree on each
 * key. Filters start from owned or ofUser, which puts the user id into the query itself. Errors of
 * the collection are wrapped with a message, while a duplicate key, or a single-memory operation
 * that matches nothing, becomes one of the memory package's own errors.
 */
#include "internal/mongostore/memories.hpp"

#include "internal/mongostore/codec.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::mongostore {

using storage::Doc;
using storage::View;

namespace {

// Owner and identifier sit in one filter, so the call that reads, changes or deletes the memory
// also checks whose it is, with no gap between the two.
Doc owned(const std::string& user_id, const std::string& id) {
  Doc f;
  f.Str("_id", id).Str("userId", user_id);
  return f;
}

// An empty id is not refused here; a caller for whom that matters checks it first, as DeleteAll
// does.
Doc ofUser(const std::string& user_id) {
  Doc f;
  f.Str("userId", user_id);
  return f;
}

// Newest first, equal times by identifier.
storage::FindOpts newestFirst() {
  storage::FindOpts o;
  // The identifier makes the order total, which paging by skip and limit needs: without it,
  // memories with equal times could change places between two pages.
  o.sort.Int32("updatedAt", -1).Int32("_id", 1);
  return o;
}

// Create and Update call this before the collection, so a memory without an owner is never written
// by them.
Error needsIDAndUser(const memory::Memory& m) {
  if (m.ID.empty() || m.UserID.empty()) {
    return errors::New("mongostore: anı kimliği ve kullanıcısı gerekli");
  }
  return {};
}

}  // namespace

// Update replaces the stored document with this one, so a key left out here also disappears from
// an existing memory.
Doc Encode(const memory::Memory& m) {
  Doc d;
  d.Str("_id", m.ID).Str("userId", m.UserID).Str("kind", m.Kind).Str("content", m.Content);
  d.Strs("tags", m.Tags).Str("origin", m.Origin);
  if (!m.ConversationID.empty()) d.Str("conversationId", m.ConversationID);
  d.Double("importance", m.Importance).Int("useCount", m.UseCount);
  if (m.LastUsedAt) d.Time("lastUsedAt", *m.LastUsedAt);
  d.Time("createdAt", m.CreatedAt).Time("updatedAt", m.UpdatedAt);
  d.Str("hash", m.Hash);
  if (!m.Embedding.empty()) d.Floats("embedding", m.Embedding);
  if (!m.EmbedModel.empty()) d.Str("embedModel", m.EmbedModel);
  return d;
}

// Must also cope with missing keys: Encode omits empty optional fields and List omits the vector,
// and both come back empty.
memory::Memory DecodeMemory(const View& v) {
  memory::Memory m;
  m.ID = v.Str("_id");
  m.UserID = v.Str("userId");
  m.Kind = v.Str("kind");
  m.Content = v.Str("content");
  m.Tags = v.Strs("tags");
  m.Origin = v.Str("origin");
  m.ConversationID = v.Str("conversationId");
  m.Importance = v.Double("importance");
  m.UseCount = static_cast<int>(v.Int("useCount"));
  m.LastUsedAt = v.OptTime("lastUsedAt");
  m.CreatedAt = v.Time("createdAt");
  m.UpdatedAt = v.Time("updatedAt");
  m.Hash = v.Str("hash");
  m.Embedding = v.Floats("embedding");
  m.EmbedModel = v.Str("embedModel");
  return m;
}

Result<int> MemoryRepo::Count(const Context& ctx, const std::string& user_id) {
  auto n = coll_.Count(ctx, ofUser(user_id));
  if (!n) return Fail(errors::Wrap(n.error(), "mongostore: anılar sayılamadı"));
  return static_cast<int>(*n);
}

Error MemoryRepo::Create(const Context& ctx, const memory::Memory& m) {
  if (Error e = needsIDAndUser(m)) return e;
  if (Error e = coll_.InsertOne(ctx, Encode(m))) {
    // Either a taken identifier or the same hash for the same user ends here. The insert itself
    // decides, so of two racing creates only one succeeds.
    if (storage::IsDuplicateKey(e)) return memory::ErrDuplicate;
    return errors::Wrap(e, "mongostore: anı eklenemedi");
  }
  return {};
}

Error MemoryRepo::Delete(const Context& ctx, const std::string& user_id, const std::string& id) {
  auto r = coll_.Delete(ctx, owned(user_id, id), {});
  if (!r) return errors::Wrap(r.error(), "mongostore: anı silinemedi");
  if (r->deleted == 0) return memory::ErrNotFound;
  return {};
}

Result<int> MemoryRepo::DeleteAll(const Context& ctx, const std::string& user_id) {
  if (user_id.empty()) return Fail(errors::New("mongostore: kullanıcı gerekli"));
  // Counted first: a delete whose reply is lost is read back as done, its own count lost with
  // the reply, and the memories it removed are those that were there.
  auto n = coll_.Count(ctx, ofUser(user_id));
  if (!n) return Fail(errors::Wrap(n.error(), "mongostore: anılar silinemedi"));
  auto r = coll_.Delete(ctx, ofUser(user_id), {.many = true, .gone = *n});
  if (!r) return Fail(errors::Wrap(r.error(), "mongostore: anılar silinemedi"));
  // A user without memories gives 0 and no error, unlike Delete, which reports ErrNotFound.
  return static_cast<int>(r->deleted);
}

Result<memory::Memory> MemoryRepo::findOne(const Context& ctx, const Doc& filter) {
  auto found = coll_.FindOne(ctx, filter);
  if (!found) return Fail(errors::Wrap(found.error(), "mongostore: anı okunamadı"));
  // The outer result tells whether the call worked, the inner one whether a document matched.
  if (!*found) return Fail(memory::ErrNotFound);
  return DecodeMemory((*found)->Read());
}

Result<memory::Memory> MemoryRepo::Get(const Context& ctx, const std::string& user_id,
                                       const std::string& id) {
  return findOne(ctx, owned(user_id, id));
}

Result<memory::Memory> MemoryRepo::GetByHash(const Context& ctx, const std::string& user_id,
                                             const std::string& hash) {
  // The hash is unique only per user, so the user has to be part of the lookup.
  Doc f = ofUser(user_id);
  f.Str("hash", hash);
  return findOne(ctx, f);
}

Result<std::vector<memory::Memory>> MemoryRepo::list(const Context& ctx, const Doc& filter,
                                                     storage::FindOpts opts) {
  return DecodeAll(coll_.Find(ctx, filter, opts), "mongostore: anılar okunamadı",
                   "mongostore: anı sonuçları okunamadı", &DecodeMemory);
}

Result<std::vector<memory::Memory>> MemoryRepo::List(const Context& ctx, const memory::Filter& f,
                                                     int limit, int offset) {
  // The user id is used as given: an empty one matches only memories stored without a user,
  // which Create never writes.
  Doc filter = ofUser(f.UserID);
  if (!f.Kind.empty()) filter.Str("kind", f.Kind);
  // The cleaned tag must equal a whole stored tag: "  PROJE X  " finds "proje x", but "proj" does
  // not find "proje". Stored tags are not lowered here, so they have to arrive in lower case.
  if (std::string tag = unicode::ToLower(unicode::TrimSpace(f.Tag)); !tag.empty()) {
    filter.Str("tags", tag);
  }
  if (std::string q = unicode::TrimSpace(f.Query); !q.empty()) {
    filter.ContainsIgnoringCase("content", q);
  }
  storage::FindOpts o = newestFirst();
  // Excludes just the vector; EmbedModel is still returned.
  static const Doc withoutVectors = Doc().Int32("embedding", 0);
  o.projection = withoutVectors;
  o.skip = offset;
  o.limit = limit;
  return list(ctx, filter, std::move(o));
}

Result<std::vector<memory::Memory>> MemoryRepo::Searchable(const Context& ctx,
                                                           const std::string& user_id) {
  // No projection and no limit: the caller gets all of the user's memories with their vectors.
  return list(ctx, ofUser(user_id), newestFirst());
}

Error MemoryRepo::SetEmbedding(const Context& ctx, const std::string& user_id,
                               const std::string& id, const std::vector<float>& vec,
                               const std::string& model) {
  Doc set;
  // Only these two keys are set, so updatedAt, and with it the place in the list, stays as it was.
  set.Floats("embedding", vec).Str("embedModel", model);
  auto r = coll_.UpdateOne(ctx, owned(user_id, id), Doc().Sub("$set", set));
  if (!r) return errors::Wrap(r.error(), "mongostore: anı vektörü yazılamadı");
  if (r->matched == 0) return memory::ErrNotFound;
  return {};
}

Error MemoryRepo::Touch(const Context& ctx, const std::string& user_id,
                        const std::vector<std::string>& ids, timefmt::Time at) {
  if (ids.empty()) return {};
  Doc in = Doc::Array();
  for (const auto& id : ids) in.PushStr(id);
  Doc filter = ofUser(user_id);
  // Unknown identifiers and those of other users simply do not match, and Touch reports no error
  // for them.
  filter.Sub("_id", Doc().Arr("$in", in));
  Doc update;
  // The database does the adding, so concurrent touches do not overwrite each other's count.
  update.Sub("$inc", Doc().Int32("useCount", 1)).Sub("$set", Doc().Time("lastUsedAt", at));
  auto r = coll_.UpdateMany(ctx, filter, update);
  if (!r) return errors::Wrap(r.error(), "mongostore: anı kullanımı yazılamadı");
  return {};
}

Error MemoryRepo::Update(const Context& ctx, const memory::Memory& m) {
  if (Error e = needsIDAndUser(m)) return e;
  // The filter uses the memory's own identifier and user, so an update cannot move it to another
  // owner.
  auto r = coll_.ReplaceOne(ctx, owned(m.UserID, m.ID), Encode(m));
  if (!r) {
    if (storage::IsDuplicateKey(r.error())) return memory::ErrDuplicate;
    return errors::Wrap(r.error(), "mongostore: anı güncellenemedi");
  }
  if (r->matched == 0) return memory::ErrNotFound;
  return {};
}

}  // namespace kuvo::mongostore
