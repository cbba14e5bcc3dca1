#pragma once

// The knowledge store of a server without a database: documents and chunks in two maps for the
// life of the process. It offers no vector search, so search always scores in process.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/knowledge/knowledge.hpp"
#include "pkg/vecmath/rows.hpp"

namespace kuvo::knowledge {

class MemoryRepo : public Repository, public ChunkScanner {
 public:
  Error AddChunks(const Context& ctx, const std::vector<Chunk>& chunks) override;
  Result<std::vector<Chunk>> ChunksOfDocument(const Context& ctx, const std::string& document_id,
                                              int limit, int offset) override;
  Result<std::int64_t> CountDocuments(const Context& ctx, const DocumentFilter& f) override;
  Error CreateDocument(const Context& ctx, const Document& d) override;
  Error DeleteChunks(const Context& ctx, const std::string& document_id) override;
  Error DeleteDocument(const Context& ctx, const std::string& id) override;
  Result<Document> GetDocument(const Context& ctx, const std::string& id) override;
  Result<Document> GetDocumentByHash(const Context& ctx, const std::string& user_id,
                                     const std::string& hash) override;
  Result<std::vector<Document>> ListDocuments(const Context& ctx, const DocumentFilter& f,
                                              int limit, int offset) override;
  Result<std::vector<Document>> PendingDocuments(const Context& ctx) override;
  Result<std::vector<Document>> PartialDocuments(const Context& ctx) override;
  Result<std::vector<Chunk>> SearchableChunks(const Context& ctx, const ChunkFilter& f) override;
  Error SetChunkEmbedding(const Context& ctx, const std::string& chunk_id,
                          const std::vector<float>& vector, const std::string& model) override;
  Error UpdateDocument(const Context& ctx, const Document& d) override;
  Error ScanChunks(const Context& ctx, const ChunkFilter& f, std::size_t batch,
                   const Batch& fn) override;

 private:
  // A chunk with its folded title and text and the runs of three bytes in them, made once when
  // stored rather than at every search. Its vector lives in its user's shelf.
  struct stored {
    Chunk chunk{};  // Embedding left empty
    std::string folded_title{};
    std::string folded_text{};
    text::Trigrams runs{};
    std::uint32_t slot = vecmath::Rows<4>::kNone;  // of the vector in the shelf's rows
  };
  // One user's chunks in the order they came, and their vectors side by side in one array, so
  // a search reads them in one sweep.
  struct shelf {
    std::vector<stored> chunks;
    vecmath::Rows<4> rows;  // knowledge sums vector products over four running sums
  };
  struct place {
    shelf* at = nullptr;
    std::size_t index = 0;
  };

  Chunk copyOut(const shelf& sh, const stored& s) const;
  void reindex(shelf& sh);
  void eraseChunksOf(const std::string& document_id);
  // Copies of the documents that pass keep, oldest first.
  template <class Keep>
  std::vector<Document> oldestWhere(Keep keep) const;

  // One lock for everything, so a document and its chunks always change together.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Document> docs_;
  std::unordered_map<std::string, shelf> shelves_;  // by user id
  std::unordered_map<std::string, place> chunk_at_;  // by chunk id
};

std::shared_ptr<MemoryRepo> NewMemoryRepo();

}  // namespace kuvo::knowledge
