// Vector search of the knowledge store: the search index on the chunks and the $vectorSearch
// query. A database without a search process refuses these commands; the store then reports
// vector search as unavailable and the knowledge service scores by scanning.

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/mongostore/knowledge_parts.hpp"
#include "internal/mongostore/knowledge_repo.hpp"
#include "internal/mongostore/text_filter.hpp"

namespace kuvo::mongostore {

using storage::Doc;
using storage::View;
namespace kn = knowledge;

namespace {

using namespace std::chrono_literals;

// How long a failed $vectorSearch keeps later searches from reaching the database. usable()
// compares with >=, so a failure at second 0 refuses searches at second 29 and lets them through
// again at second 30.
constexpr auto kPause = 30s;
constexpr std::string_view kChunksCollection = "knowledge_chunks";

// The SearchCommands used against a real database: both calls go to the chunk collection through a
// handle stripped of its concerns. Tests put their own SearchCommands in its place.
class chunkCommands final : public SearchCommands {
 public:
  explicit chunkCommands(storage::Collection chunks) : chunks_(chunks.WithoutConcerns()) {}
  Result<std::vector<Doc>> Aggregate(const Context& ctx, const Doc& pipeline) override {
    return chunks_.Aggregate(ctx, pipeline);
  }
  // The reply is dropped because it says only that the command was accepted; PrepareVectorIndex
  // learns the outcome by listing the index again.
  Error Command(const Context& ctx, const Doc& cmd) override {
    auto r = chunks_.Command(ctx, cmd);
    return r ? Error() : r.error();
  }

 private:
  storage::Collection chunks_;
};

// The search index as the database lists it: only whether it answers queries and its size.
struct indexState {
  bool queryable = false;
  int dimensions = 0;  // of the first vector field; 0 when there is none
};

// Filter fields are skipped, since only a vector field carries a size. Without a latestDefinition
// or a vector field the size stays 0, which never equals a requested size, so the index counts as
// one to update and not as ready.
indexState readIndex(const View& v) {
  indexState s;
  s.queryable = v.Bool("queryable");
  if (auto def = v.SubDoc("latestDefinition")) {
    for (const Doc& field : def->Read().Docs("fields")) {
      const View f = field.Read();
      if (f.Str("type") == "vector") {
        s.dimensions = static_cast<int>(f.Int("numDimensions"));
        break;
      }
    }
  }
  return s;
}

// $vectorSearch can filter only on paths declared here as "filter", so a field that VectorSearch
// filters on must be in this list. The cosine similarity is what SimilarityFromScore relies on
// when it converts scores back.
Doc definition(int dimensions) {
  Doc fields = Doc::Array();
  fields.Push(Doc()
                  .Str("type", "vector")
                  .Str("path", "embedding")
                  .Int32("numDimensions", dimensions)
                  .Str("similarity", "cosine"));
  for (const char* path : {"userId", "projectId", "documentId", "tags", "embedModel"}) {
    fields.Push(Doc().Str("type", "filter").Str("path", path));
  }
  return std::move(Doc().Arr("fields", fields));
}

// The index, or nothing when it does not exist; errors of the listing come back unchanged.
Result<std::optional<indexState>> lookUp(const Context& ctx, SearchCommands& cmds) {
  Doc pipeline = Doc::Array();
  pipeline.Push(Doc().Sub("$listSearchIndexes", Doc().Str("name", kChunkVectorIndex)));
  auto found = cmds.Aggregate(ctx, pipeline);
  if (!found) return Fail(found.error());
  for (const Doc& d : *found) {
    // An empty optional means the listing worked and the index is not there, which leads to
    // creation; a failed listing is an error and leads to no creation.
    if (d.Read().Str("name") == kChunkVectorIndex) return std::optional(readIndex(d.Read()));
  }
  return std::optional<indexState>();
}

// An index or a collection that is already there: a concurrent or earlier creation won.
bool alreadyExists(const Error& err) {
  // Either the code or the name is enough, so a reply that carries just one of them is still
  // recognised. An error that did not come from the database is never taken for an existing index.
  const auto* p = errors::As<storage::DBError>(err);
  if (p == nullptr) return false;
  return p->code == 68 || p->codeName == "IndexAlreadyExists" || p->code == 48 ||
         p->codeName == "NamespaceExists";
}

// "<unavailable>: <what>: <cause>", matching the unavailable sentinel but not the cause.
Error unavailable(std::string_view what, const Error& cause) {
  return errors::WithCause(
      kn::ErrVectorSearchUnavailable.Message() + ": " + std::string(what) + ": " + cause.Message(),
      kn::ErrVectorSearchUnavailable);
}

}  // namespace

std::shared_ptr<SearchCommands> ChunkCommands(const storage::Collection& chunks) {
  return std::make_shared<chunkCommands>(chunks);
}

// Ten candidates per result, kept within 100 and 10000: 5 gives 100, 11 gives 110, 1500 gives
// 10000. The product is computed in 64 bits because a very large limit times ten would overflow an
// int before the clamp could act.
int NumCandidates(int limit) {
  const std::int64_t n = static_cast<std::int64_t>(limit) * 10;
  return static_cast<int>(std::clamp<std::int64_t>(n, 100, 10000));
}

// The database reports a cosine c as (1 + c) / 2, so 2 * score - 1 restores it: 0.9 becomes 0.8.
// Opposed vectors are cut to 0, as 0.2 would give -0.6.
double SimilarityFromScore(double score) { return std::clamp(2 * score - 1, 0.0, 1.0); }

std::int64_t KnowledgeRepo::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
      .count();
}

bool KnowledgeRepo::usable() const {
  return vec_.ready.load() && nowNanos() >= vec_.paused_until.load();
}

// Each failure writes a new end, so a later one extends the pause. It leaves ready alone: once the
// time has passed, searches resume without preparing the index again.
void KnowledgeRepo::trip() {
  vec_.paused_until.store(nowNanos() + std::chrono::nanoseconds(kPause).count());
}

// Blocks until the index answers queries with exactly this size, a command fails or ctx ends. The
// size is checked before ready is cleared, so a bad argument does not switch off a working search.
// After that, each early return leaves vector search off until a later call succeeds.
Error KnowledgeRepo::PrepareVectorIndex(const Context& ctx, int dimensions) {
  if (dimensions <= 0) {
    return errors::New("mongostore: vektör boyutu geçersiz: " + std::to_string(dimensions));
  }
  vec_.ready.store(false);

  auto existing = lookUp(ctx, *search_);
  if (!existing) {
    return unavailable("arama index komutları çalışmıyor (mongot bağlı mı?)", existing.error());
  }
  if (*existing) {
    // Only the size is compared; an index of the right size gets no command, whatever else its
    // definition holds.
    if ((*existing)->dimensions != dimensions) {
      Doc cmd;
      cmd.Str("updateSearchIndex", kChunksCollection)
          .Str("name", kChunkVectorIndex)
          .Sub("definition", definition(dimensions));
      if (Error e = search_->Command(ctx, cmd)) {
        return unavailable("vektör index'i güncellenemedi", e);
      }
    }
  } else {
    Doc index;
    index.Str("name", kChunkVectorIndex)
        .Str("type", "vectorSearch")
        .Sub("definition", definition(dimensions));
    Doc cmd;
    cmd.Str("createSearchIndexes", kChunksCollection).Arr("indexes", Doc::Array().Push(index));
    // Losing a race to create the index is no failure: the loop below then waits for the one that
    // exists.
    if (Error e = search_->Command(ctx, cmd); e && !alreadyExists(e)) {
      return unavailable("vektör index'i oluşturulamadı", e);
    }
  }

  // The commands only start a build, so the listing is polled. Both conditions count: after an
  // update from 768 to 1024 the index can still be listed as queryable with 768, and queries of
  // the new size would not fit it.
  for (;;) {
    auto state = lookUp(ctx, *search_);
    if (!state) return unavailable("index durumu okunamadı", state.error());
    if (*state && (*state)->queryable && (*state)->dimensions == dimensions) {
      vec_.ready.store(true);
      return {};
    }
    // There is no limit on attempts; the end of ctx is what stops the wait.
    if (Error e = SleepCtx(ctx, poll_every_)) {
      return unavailable("index sorgulanabilir olmadı", e);
    }
  }
}

// Turns the tags asked for into the spellings stored in this user's chunks. AddTagCondition
// matches by pattern, while the $vectorSearch filter needs plain values.
Result<std::vector<std::string>> KnowledgeRepo::storedTags(
    const Context& ctx, const std::string& user_id, const std::vector<std::string>& tags) const {
  Doc same;
  AddTagCondition(same, "tags", tags);
  Doc owned;
  owned.Str("userId", user_id);
  AddTagCondition(owned, "tags", tags);
  Doc pipeline = Doc::Array();
  // The first $match picks chunks holding a wanted tag, but $unwind also brings out their other
  // tags, so the second $match is needed. A chunk tagged "iğdir" and "kargo", asked for "Iğdır",
  // yields only "iğdir". $group then removes duplicates.
  pipeline.Push(Doc().Sub("$match", owned))
      .Push(Doc().Sub("$project", Doc().Int32("_id", 0).Int32("tags", 1)))
      .Push(Doc().Str("$unwind", "$tags"))
      .Push(Doc().Sub("$match", same))
      .Push(Doc().Sub("$group", Doc().Str("_id", "$tags")));
  auto found = search_->Aggregate(ctx, pipeline);
  if (!found) return Fail(errors::Wrap(found.error(), "mongostore: parçalar okunamadı"));
  std::vector<std::string> out;
  out.reserve(found->size());
  for (const Doc& d : *found) out.push_back(d.Read().Str("_id"));
  // $group promises no order; sorting makes the resulting filter the same for the same tags.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<kn::VectorHit>> KnowledgeRepo::VectorSearch(const Context& ctx,
                                                               const kn::VectorQuery& q) {
  // Checked before usable(), so such a query gets an empty result even while vector search is off.
  // A query without a user never reaches the database.
  if (q.Filter.UserID.empty() || q.Vector.empty() || q.Limit <= 0) {
    return std::vector<kn::VectorHit>{};
  }
  if (!usable()) return Fail(kn::ErrVectorSearchUnavailable);

  kn::ChunkFilter f = q.Filter;
  // The tags are taken out so that AppendChunkFilter adds no pattern condition for them; their
  // plain values are added below.
  const std::vector<std::string> tags = std::exchange(f.Tags, {});
  Doc filter;
  // Vectors of different models are not comparable, so only chunks embedded with the query's model
  // take part.
  filter.Str("userId", f.UserID).Str("embedModel", q.Model);
  AppendChunkFilter(filter, f);
  if (!tags.empty()) {
    auto stored = storedTags(ctx, f.UserID, tags);
    if (!stored) return Fail(stored.error());
    // No chunk can match, and leaving the tag filter out instead would return chunks without the
    // requested tags.
    if (stored->empty()) return std::vector<kn::VectorHit>{};
    filter.Sub("tags", Doc().Strs("$in", *stored));
  }

  Doc search;
  search.Str("index", kChunkVectorIndex)
      .Str("path", "embedding")
      .Floats("queryVector", q.Vector)
      .Int32("numCandidates", NumCandidates(q.Limit))
      .Int32("limit", q.Limit)
      .Sub("filter", filter);
  Doc pipeline = Doc::Array();
  // $vectorSearch has to be the first stage, and its score is available only as metadata, hence
  // $addFields. The embedding is dropped to keep large vectors out of the reply.
  pipeline.Push(Doc().Sub("$vectorSearch", search))
      .Push(Doc().Sub("$addFields", Doc().Sub("score", Doc().Str("$meta", "vectorSearchScore"))))
      .Push(Doc().Sub("$project", Doc().Int32("embedding", 0)));

  auto found = search_->Aggregate(ctx, pipeline);
  if (!found) {
    // A caller that gave up does not pause vector search for everyone else.
    if (!ctx.Done()) trip();
    return Fail(errors::Wrap(found.error(), "mongostore: vektör arama başarısız"));
  }
  std::vector<kn::VectorHit> hits;
  hits.reserve(found->size());
  for (const Doc& d : *found) {
    const View v = d.Read();
    hits.push_back({DecodeChunk(v), SimilarityFromScore(v.Double("score"))});
  }
  return hits;
}

// Finds chunks that still need a vector from this model: those without an embedding and those
// whose embedModel differs, which for $ne includes a missing field. It needs no search index, so
// it works while vector search is unavailable.
Result<std::vector<kn::Chunk>> KnowledgeRepo::UnembeddedChunks(const Context& ctx,
                                                               const kn::ChunkFilter& f,
                                                               const std::string& model,
                                                               int limit) {
  if (f.UserID.empty()) return std::vector<kn::Chunk>{};
  Doc either = Doc::Array();
  either.Push(Doc().Sub("embedding", Doc().Bool("$exists", false)))
      .Push(Doc().Sub("embedModel", Doc().Str("$ne", model)));
  Doc filter;
  filter.Str("userId", f.UserID).Arr("$or", either);
  AppendChunkFilter(filter, f);
  storage::FindOpts o = searchOf(f);
  o.projection.Int32("embedding", 0);
  // A limit of zero or less keeps whatever searchOf set.
  if (limit > 0) o.limit = limit;
  return chunks(ctx, filter, o);
}

}  // namespace kuvo::mongostore
