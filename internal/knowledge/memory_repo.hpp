#pragma once

// The knowledge store of a server without a database: documents and chunks for the life of the
// process. It offers no vector search, so search always scores in process.
//
// What it keeps is charged to a byte budget shared with the other in-memory stores: a document,
// and each chunk with its texts, its runs and room for a vector (a larger vector is charged
// when it is set). A write that the budget refuses stores nothing.
//
// Each account's records sit apart under a lock of their own, so one account's reads never hold
// another account's writes. Within one account a search reads its chunks a slice at a time and
// lets the account's writers in between slices; it takes one of the account's turns of
// searching first, so an account searches at most its share at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/knowledge/knowledge.hpp"
#include "pkg/limits/budget.hpp"
#include "pkg/limits/partitions.hpp"
#include "pkg/limits/turns.hpp"
#include "pkg/vecmath/rows.hpp"

namespace kuvo::knowledge {

class MemoryRepo : public Repository, public ChunkScanner {
 public:
  // Without a budget the store has one of its own with the default bounds; without turns of
  // searching, its own share for each account. A search waits for its account's turn at most
  // `search_wait`, then fails with limits::ErrSearchesBusy.
  explicit MemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr,
                      std::shared_ptr<limits::Turns> searches = nullptr,
                      std::chrono::milliseconds search_wait =
                          std::chrono::seconds(limits::kSearchTurnWaitSeconds));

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
  friend struct MemoryRepoInternals;  // for tests that watch a writer wait for an account
  // What the chunks of one document have in common, kept once for all of them: a chunk with
  // only the document's fields set (document id, owner, project, title, source, tags, creation
  // time), and the folded title.
  struct common {
    Chunk head;
    std::string folded_title;
  };
  // One chunk: its own fields, and in one allocation the runs of three bytes of its folded title
  // and text, its id, its text and its folded text, made once when stored rather than at every
  // search. Its vector lives in its account's rows.
  class stored {
   public:
    stored(std::shared_ptr<const common> c, const Chunk& chunk);
    const common& Common() const { return *common_; }
    std::string_view ID() const;
    std::string_view Text() const;
    std::string_view FoldedText() const;
    const text::Trigrams& Runs() const;
    int index = 0;
    std::uint64_t seq = 0;  // its place in its account's order of arrival
    std::uint32_t slot = vecmath::Rows<4>::kNone;  // of the vector in its account's rows
    const std::string* model = nullptr;            // of the vector; null: none given
    // What the chunk is charged with a vector of that many floats.
    std::size_t Weight(std::size_t dims) const;

   private:
    std::shared_ptr<const common> common_;
    std::unique_ptr<char[]> bytes_;
    std::uint32_t id_size_ = 0, text_size_ = 0, folded_size_ = 0;
  };
  // One account's records: its documents, and its chunks in the order they came with their
  // vectors side by side in one array, so a search reads them in one sweep.
  struct records {
    std::unordered_map<std::string, Document> docs;  // by id
    std::vector<stored> chunks;                      // by sequence number
    vecmath::Rows<4> rows;  // knowledge sums vector products over four running sums
    // Where each chunk lies in `chunks`; the keys are views of the ids the chunks keep.
    std::unordered_map<std::string_view, std::size_t> chunk_at;
    // The ids of each document's chunks (views, as above).
    std::unordered_map<std::string, std::vector<std::string_view>> by_document;
    std::unordered_set<std::string> models;
    std::uint64_t next_seq = 0;
    bool empty() const { return docs.empty() && chunks.empty(); }
  };
  using part = limits::Partitions<records>::Part;
  using partPtr = std::shared_ptr<part>;

  // The part that one of the indexes by id names for the id, or null.
  template <class Index>
  partPtr holderIn(const Index& index, std::string_view id) const;
  // The parts keeping chunks of the document.
  std::vector<partPtr> holdingChunksOf(const std::string& document_id) const;
  // One of the account's turns of searching, waited for at most search_wait_ (and ctx).
  Result<limits::Turns::Turn> searchTurn(const Context& ctx, const std::string& user);

  // The model's name, kept once for all the chunks of the account it embedded.
  static const std::string* modelName(records& r, const std::string& model);
  static Chunk copyOut(const records& r, const stored& s);
  static void reindex(records& r);
  // What a stored chunk is charged: its own weight with its vector as it stands.
  static std::size_t chargedFor(const records& r, const stored& s);
  // Takes out the part's chunks of the document and gives back their bytes; how many there
  // were. Caller holds the part's lock.
  std::size_t eraseChunksOf(part& p, const std::string& document_id);
  // The document's chunks in every part that keeps some, one part at a time.
  std::size_t eraseChunksEverywhere(const std::string& document_id);
  // Copies of the documents of every account that pass keep, oldest first.
  template <class Keep>
  std::vector<Document> oldestWhere(Keep keep) const;

  const std::shared_ptr<limits::Budget> budget_;
  const std::shared_ptr<limits::Turns> searches_;
  const std::chrono::milliseconds search_wait_;
  limits::Partitions<records> accounts_;  // by user id
  // Where records are by id: held only to find or enter an id, never while waiting for an
  // account's lock (which may be held while taking it). A part an index names keeps records,
  // so the store still holds it.
  mutable std::mutex index_mu_;
  std::unordered_map<std::string, part*> doc_at_;  // document id -> its owner's part
  // Chunk id -> the part keeping it; the keys are views of the ids the chunks keep.
  std::unordered_map<std::string_view, part*> chunk_at_;
  // Document id -> the parts keeping its chunks (nearly always one, its owner's).
  std::unordered_map<std::string, std::vector<part*>> chunks_of_;
};

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr,
                                          std::shared_ptr<limits::Turns> searches = nullptr);

}  // namespace kuvo::knowledge
