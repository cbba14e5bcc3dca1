#pragma once

// The knowledge store of a server without a database: documents and chunks in two maps for the
// life of the process. It offers no vector search, so search always scores in process.
//
// What it keeps is charged to a byte budget shared with the other in-memory stores: a document,
// and each chunk with its texts, its runs and room for a vector (a larger vector is charged
// when it is set). A write that the budget refuses stores nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/knowledge/knowledge.hpp"
#include "pkg/limits/budget.hpp"
#include "pkg/vecmath/rows.hpp"

namespace kuvo::knowledge {

class MemoryRepo : public Repository, public ChunkScanner {
 public:
  // Without a budget the store has one of its own with the default bounds.
  explicit MemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr);

  Error AddChunks(const Context& ctx, const std::vector<Chunk>& chunks) override;
  Result<std::vector<Chunk>> ChunksOfDocument(const Context& ctx, const std::string& document_id,
                                              int limit, int offset) override;
  Result<std::int64_t> CountDocuments(const Context& ctx, const DocumentFilter& f) override;
  Error CreateDocument(const Context& ctx, const Document& d) override;
  Error DeleteChunks(const Context& ctx, const std::string& document_id) override;
  Error DeleteDocument(const Context& ctx, const std::string& id) override;
  Result<std::int64_t> RemoveOrphanChunks(const Context& ctx) override;
  Result<Document> GetDocument(const Context& ctx, const std::string& id) override;
  Result<Document> GetDocumentByHash(const Context& ctx, const std::string& user_id,
                                     const std::string& hash) override;
  Result<std::vector<Document>> ListDocuments(const Context& ctx, const DocumentFilter& f,
                                              int limit, int offset) override;
  Result<std::vector<Document>> PendingDocuments(const Context& ctx) override;
  Result<std::vector<Document>> PartialDocuments(const Context& ctx) override;
  Result<std::vector<Document>> ChunklessDocuments(const Context& ctx) override;
  Result<std::vector<Chunk>> SearchableChunks(const Context& ctx, const ChunkFilter& f) override;
  Error SetChunkEmbedding(const Context& ctx, const std::string& chunk_id,
                          const std::vector<float>& vector, const std::string& model) override;
  Error UpdateDocument(const Context& ctx, const Document& d) override;
  Error ScanChunks(const Context& ctx, const ChunkFilter& f, std::size_t batch,
                   const Batch& fn) override;

 private:
  // What the chunks of one document have in common, kept once for all of them: a chunk with
  // only the document's fields set (document id, owner, project, title, source, tags, creation
  // time), and the folded title.
  struct common {
    Chunk head;
    std::string folded_title;
  };
  // One chunk: its own fields, and in one allocation the runs of three bytes of its folded title
  // and text, its id, its text and its folded text, made once when stored rather than at every
  // search. Its vector lives in its user's shelf.
  class stored {
   public:
    stored(std::shared_ptr<const common> c, const Chunk& chunk);
    const common& Common() const { return *common_; }
    std::string_view ID() const;
    std::string_view Text() const;
    std::string_view FoldedText() const;
    const text::Trigrams& Runs() const;
    int index = 0;
    std::uint32_t slot = vecmath::Rows<4>::kNone;  // of the vector in the shelf's rows
    const std::string* model = nullptr;            // of the vector; null: none given
    // What the chunk is charged with a vector of that many floats.
    std::size_t Weight(std::size_t dims) const;

   private:
    std::shared_ptr<const common> common_;
    std::unique_ptr<char[]> bytes_;
    std::uint32_t id_size_ = 0, text_size_ = 0, folded_size_ = 0;
  };
  // One user's chunks in the order they came, and their vectors side by side in one array, so
  // a search reads them in one sweep.
  struct shelf {
    std::string_view user;  // the key it is kept under
    std::vector<stored> chunks;
    vecmath::Rows<4> rows;  // knowledge sums vector products over four running sums
  };
  struct place {
    shelf* at = nullptr;
    std::size_t index = 0;
  };

  // The model's name, kept once for all the chunks it embedded.
  const std::string* modelName(const std::string& model);
  Chunk copyOut(const shelf& sh, const stored& s) const;
  void reindex(shelf& sh);
  // Takes out the document's chunks and gives back their bytes; how many there were.
  std::size_t eraseChunksOf(const std::string& document_id);
  // The ids of the documents that have chunks stored.
  std::unordered_set<std::string> documentsWithChunks() const;
  // What a stored chunk is charged: its own weight with its vector as it stands.
  std::size_t chargedFor(const shelf& sh, const stored& s) const;
  // Copies of the documents that pass keep, oldest first.
  template <class Keep>
  std::vector<Document> oldestWhere(Keep keep) const;

  // One lock for everything, so a document and its chunks always change together.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Document> docs_;
  std::unordered_map<std::string, shelf> shelves_;  // by user id
  // By chunk id; the keys are views of the ids the chunks keep.
  std::unordered_map<std::string_view, place> chunk_at_;
  // The ids of each document's chunks (views, as above), so one document's chunks are found
  // without reading everyone's.
  std::unordered_map<std::string, std::vector<std::string_view>> by_document_;
  const std::shared_ptr<limits::Budget> budget_;
  std::unordered_set<std::string> models_;
};

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr);

}  // namespace kuvo::knowledge
