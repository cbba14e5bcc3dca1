#pragma once

// The knowledge store of a server with a database: documents in "knowledge_documents", their
// chunks (with embeddings) in "knowledge_chunks". Where the database has a search process it
// also finds the nearest chunks itself through the vector index "kb_chunk_vector".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/knowledge/knowledge.hpp"
#include "internal/storage/storage.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::mongostore {

// The name of the vector index on the chunks.
inline constexpr std::string_view kChunkVectorIndex = "kb_chunk_vector";

// The commands that vector search sends about the chunks collection: the search-index listing and
// the $vectorSearch query go through Aggregate, index creation and update through Command. Kept
// apart so a test can see the exact commands and answer as a database with a search process
// would.
class SearchCommands {
 public:
  virtual ~SearchCommands() = default;
  // Every result of the pipeline (an array of stages) run on the chunks.
  virtual Result<std::vector<storage::Doc>> Aggregate(const Context& ctx,
                                                      const storage::Doc& pipeline) = 0;
  // A database command about the chunks, as given.
  virtual Error Command(const Context& ctx, const storage::Doc& cmd) = 0;
};

// What the vector search of KnowledgeRepo runs on; zero values take the defaults.
struct VectorOptions {
  std::shared_ptr<SearchCommands> Commands{};  // default: the chunks collection itself
  const timefmt::Clock* Clock = nullptr;       // default: the system clock
  std::chrono::nanoseconds PollEvery{};        // index state polling; default 2 s
};

class KnowledgeRepo final : public knowledge::Repository,
                            public knowledge::ChunkScanner,
                            public knowledge::VectorSearcher,
                            public knowledge::VectorIndexer {
 public:
  KnowledgeRepo(storage::Collection docs, storage::Collection chunks, VectorOptions opts = {});

  Error AddChunks(const Context& ctx, const std::vector<knowledge::Chunk>& chunks) override;
  Result<std::vector<knowledge::Chunk>> ChunksOfDocument(const Context& ctx,
                                                         const std::string& document_id,
                                                         int limit, int offset) override;
  Result<std::int64_t> CountDocuments(const Context& ctx,
                                      const knowledge::DocumentFilter& f) override;
  Error CreateDocument(const Context& ctx, const knowledge::Document& d) override;
  Error DeleteChunks(const Context& ctx, const std::string& document_id) override;
  Error DeleteDocument(const Context& ctx, const std::string& id) override;
  Result<std::int64_t> RemoveOrphanChunks(const Context& ctx) override;
  Result<knowledge::Document> GetDocument(const Context& ctx, const std::string& id) override;
  Result<knowledge::Document> GetDocumentByHash(const Context& ctx, const std::string& user_id,
                                                const std::string& hash) override;
  Result<std::vector<knowledge::Document>> ListDocuments(const Context& ctx,
                                                         const knowledge::DocumentFilter& f,
                                                         int limit, int offset) override;
  Result<std::vector<knowledge::Document>> PendingDocuments(const Context& ctx) override;
  Result<std::vector<knowledge::Document>> PartialDocuments(const Context& ctx) override;
  Result<std::vector<knowledge::Document>> ChunklessDocuments(const Context& ctx) override;
  Result<std::vector<knowledge::Chunk>> SearchableChunks(const Context& ctx,
                                                         const knowledge::ChunkFilter& f) override;
  Error SetChunkEmbedding(const Context& ctx, const std::string& chunk_id,
                          const std::vector<float>& vector, const std::string& model) override;
  Error UpdateDocument(const Context& ctx, const knowledge::Document& d) override;

  // The chunks of SearchableChunks read through a cursor `batch` at a time, each batch shown
  // and let go before the next one is read. Each of SearchableChunks, ScanChunks and
  // UnembeddedChunks reads the account's chunks as one of its searches at once: beyond its
  // share it waits for one of its own, and fails with storage::ErrBusy when that comes too late.
  Error ScanChunks(const Context& ctx, const knowledge::ChunkFilter& f, std::size_t batch,
                   const Batch& fn) override;

  // Creates or resizes the vector index and waits until it answers queries. Every failure that
  // means the database cannot search by vector wraps knowledge::ErrVectorSearchUnavailable.
  Error PrepareVectorIndex(const Context& ctx, int dimensions) override;
  // The nearest chunks embedded by the query's model. knowledge::ErrVectorSearchUnavailable
  // itself until the index is prepared and for 30 s after a failed query.
  Result<std::vector<knowledge::VectorHit>> VectorSearch(const Context& ctx,
                                                         const knowledge::VectorQuery& q) override;
  Result<std::vector<knowledge::Chunk>> UnembeddedChunks(const Context& ctx,
                                                         const knowledge::ChunkFilter& f,
                                                         const std::string& model,
                                                         int limit) override;

 private:
  // Whether vector search may be used now. Two atomics, read by request threads while the index
  // is prepared on another.
  struct vectorState {
    std::atomic<bool> ready{false};
    std::atomic<std::int64_t> paused_until{0};  // Unix nanoseconds
  };
  std::int64_t nowNanos() const;
  bool usable() const;
  void trip();
  // The tags of the user's chunks, as stored, that are the same tag (knowledge::SameTag) as one of
  // tags: a vector search filters on plain values only, so it asks for these.
  Result<std::vector<std::string>> storedTags(const Context& ctx, const std::string& user_id,
                                              const std::vector<std::string>& tags) const;

  // The ids of the documents that have chunks stored.
  Result<std::unordered_set<std::string>> documentsWithChunks(const Context& ctx) const;
  Result<std::vector<knowledge::Document>> documents(const Context& ctx,
                                                     const storage::Doc& filter,
                                                     const storage::FindOpts& opts) const;
  Result<std::vector<knowledge::Chunk>> chunks(const Context& ctx, const storage::Doc& filter,
                                               const storage::FindOpts& opts) const;
  Result<knowledge::Document> document(const Context& ctx, const storage::Doc& filter) const;
  // The options of a query that reads the account's chunks for a search: it is one of the
  // account's searches at once (storage::FindOpts::caller).
  static storage::FindOpts searchOf(const knowledge::ChunkFilter& f);

  storage::Collection docs_;
  storage::Collection chunks_;
  vectorState vec_;
  std::shared_ptr<SearchCommands> search_;
  const timefmt::Clock* clock_;
  std::chrono::nanoseconds poll_every_;
};

// The knowledge store over the database's two knowledge collections; vector search not ready.
std::shared_ptr<KnowledgeRepo> NewKnowledgeRepo(const storage::DB& db);

// The $vectorSearch candidates for a limit: ten per result, at least 100 and at most 10000.
int NumCandidates(int limit);

// The cosine similarity from the score the database gives for the cosine measure, (1 + c) / 2,
// with negative cosines cut to 0.
double SimilarityFromScore(double score);

}  // namespace kuvo::mongostore
