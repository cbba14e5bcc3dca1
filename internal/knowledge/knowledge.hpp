#pragma once

// The knowledge base: documents a user adds, split into chunks that are embedded and searched so
// the chat agent and the workflows can quote from them. This header holds what the package's
// parts, its stores and its callers share: the records, filters, requests, errors and the store
// interfaces.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/log/log.hpp"
#include "pkg/text/patterns.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::knowledge {

// A document's state: "indexing" while its chunks are being embedded, else "ready". A "ready"
// document with fewer embedded chunks than chunks is partial.
using Status = std::string;
inline const Status StatusIndexing = "indexing";
inline const Status StatusReady = "ready";
// True for exactly "indexing" and "ready".
bool Valid(const Status& s);

// "semantic", "keyword" or "hybrid"; empty means hybrid.
using SearchMode = std::string;
inline const SearchMode ModeSemantic = "semantic";
inline const SearchMode ModeKeyword = "keyword";
inline const SearchMode ModeHybrid = "hybrid";

struct Document {
  std::string ID{};
  std::string UserID{};
  std::string ProjectID{};
  std::string Title{};
  std::string Source{};
  std::string Filename{};
  std::string ContentType{};
  std::vector<std::string> Tags{};
  std::string Hash{};  // SHA-256 of the normalised text, lower-case hex
  std::int64_t SizeBytes = 0;
  knowledge::Status Status{};
  int ChunkCount = 0;
  int EmbeddedCount = 0;
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};
};
void to_json(nlohmann::ordered_json& j, const Document& d);

struct Chunk {
  std::string ID{};
  std::string DocumentID{};
  std::string UserID{};
  std::string ProjectID{};
  int Index = 0;
  std::string Text{};
  std::string Title{};
  std::string Source{};
  std::vector<std::string> Tags{};
  std::vector<float> Embedding{};  // never written to JSON
  std::string EmbedModel{};        // never written to JSON
  timefmt::Time CreatedAt{};

  // A vector is present and, when model is not empty, was made by that model.
  bool HasEmbedding(const std::string& model) const {
    return !Embedding.empty() && (model.empty() || model == EmbedModel);
  }
};
void to_json(nlohmann::ordered_json& j, const Chunk& c);

// One search result; 0 < Score <= 1.
struct Hit {
  std::string ChunkID{};
  std::string DocumentID{};
  int Index = 0;
  std::string Title{};
  std::string Source{};
  std::vector<std::string> Tags{};
  std::string Text{};
  double Score = 0;
};
void to_json(nlohmann::ordered_json& j, const Hit& h);

// One result of a store-side vector search; Similarity is the cosine, -1..1.
struct VectorHit {
  knowledge::Chunk Chunk{};
  double Similarity = 0;
};

// Whether two tags are one, as Turkish users write a word: compared in the folding keyword search
// uses, so "ığdır", "Iğdır" and "IĞDIR" (stored as "iğdir") are the same tag. Stored tags keep
// the bytes they were given; only the comparison folds.
bool SameTag(std::string_view a, std::string_view b);

// Which documents to list. An empty UserID matches nothing; the other fields add a condition
// only when set. Tag matches a document tag that is the SameTag; Query matches the title or
// source ignoring letter case.
struct DocumentFilter {
  std::string UserID{};
  std::string ProjectID{};
  knowledge::Status Status{};
  std::string Tag{};
  std::string Query{};
};
bool Matches(const DocumentFilter& f, const Document& d);

// Which chunks to search. Tags match when any of them is the SameTag as one of the chunk's.
struct ChunkFilter {
  std::string UserID{};
  std::string ProjectID{};
  std::vector<std::string> DocumentIDs{};
  std::vector<std::string> Tags{};
};
bool Matches(const ChunkFilter& f, const Chunk& c);

struct VectorQuery {
  ChunkFilter Filter{};
  std::vector<float> Vector{};
  std::string Model{};
  int Limit = 0;
};

struct ReindexReport {
  int Documents = 0;
  bool Force = false;
};
void to_json(nlohmann::ordered_json& j, const ReindexReport& r);

// Sizes in characters (code points).
struct ChunkOptions {
  int Size = 0;
  int Overlap = 0;
};

// Service options; zero values take the defaults.
struct Options {
  ChunkOptions Chunk{};
  std::int64_t MaxBytes = 0;
  int MaxChunks = 0;
  std::chrono::nanoseconds EmbedTimeout{};
  std::shared_ptr<log::Logger> Logger{};
  // The store's time-out: an upload whose write lost its acknowledgement is settled (read back,
  // taken out) within it of the start of its database work. 0 or less: 10 s.
  std::chrono::nanoseconds StoreTimeout{};
  // Starts a background job's thread, detached, or throws std::system_error when the system has
  // none to give. Empty: a std::thread; tests pass one that fails.
  std::function<void(std::move_only_function<void()>)> StartThread{};
};

// What Ingest takes: Text when it is not blank, else the uploaded Content.
struct IngestRequest {
  std::string UserID{};
  std::string ProjectID{};
  std::string Title{};
  std::string Source{};
  std::string Filename{};
  std::string ContentType{};
  std::vector<std::string> Tags{};
  std::string Text{};
  std::string Content{};
};

struct SearchRequest {
  std::string UserID{};
  std::string Query{};
  SearchMode Mode{};
  int Limit = 0;
  double MinScore = 0;
  std::string ProjectID{};
  std::vector<std::string> DocumentIDs{};
  std::vector<std::string> Tags{};
  int MaxPerDocument = 0;  // 0: 2 per document; negative: no cap
};

using FieldError = errors::FieldError;

// Every broken rule of a request; the payload of an Error.
struct ValidationError {
  std::vector<FieldError> Errors{};
  // "knowledge: doğrulama hatası" when empty, else "knowledge: geçersiz: f: m; f: m".
  std::string Text() const;
};
Error Invalid(std::vector<FieldError> fields);

// The user already has a document with the same content; the payload of an Error that also
// matches ErrDuplicateDocument.
struct DuplicateError {
  std::string DocumentID{};
  // "knowledge: aynı içerik zaten yüklü (belge <id>)".
  std::string Text() const;
};
Error Duplicate(std::string document_id);

inline const Error ErrUnsupportedFormat = errors::New("knowledge: desteklenmeyen dosya biçimi");
inline const Error ErrNoReadableText = errors::New("knowledge: belgede okunabilir metin yok");
inline const Error ErrNotFound = errors::New("knowledge: kayıt bulunamadı");
inline const Error ErrDuplicateDocument =
    errors::New("knowledge: aynı içerikli belge zaten var");
inline const Error ErrTooLarge = errors::New("knowledge: belge çok büyük");
inline const Error ErrTooManyChunks = errors::New("knowledge: belge çok fazla parçaya bölündü");
inline const Error ErrEmbedderMissing = errors::New(
    "knowledge: embedding sağlayıcısı yapılandırılmamış (OLLAMA_EMBED_MODEL ayarla)");
inline const Error ErrVectorSearchUnavailable =
    errors::New("knowledge: vektör arama kullanılamıyor");
// A request that would start background work after Close began.
inline const Error ErrShuttingDown = errors::New("knowledge: servis kapanıyor");

// Tags trimmed and lower-cased, empty ones dropped, each kept once in first-seen order; too long
// tags are dropped with a field error, and more than 20 kept adds one more (the list stays whole).
struct NormalizedTags {
  std::vector<std::string> Tags{};
  std::vector<FieldError> Errors{};
};
NormalizedTags normalizeTags(const std::vector<std::string>& tags);

// The store of documents and chunks; safe for concurrent use. Returned records never share their
// lists with the store's copies. See each operation for its errors.
class Repository {
 public:
  virtual ~Repository() = default;
  // A chunk id already stored gives ErrDuplicateDocument and nothing is stored.
  virtual Error AddChunks(const Context& ctx, const std::vector<Chunk>& chunks) = 0;
  // By Index ascending, offset skipped, at most limit (all when limit <= 0).
  virtual Result<std::vector<Chunk>> ChunksOfDocument(const Context& ctx,
                                                      const std::string& document_id, int limit,
                                                      int offset) = 0;
  virtual Result<std::int64_t> CountDocuments(const Context& ctx, const DocumentFilter& f) = 0;
  // Same id, or same user and hash: ErrDuplicateDocument.
  virtual Error CreateDocument(const Context& ctx, const Document& d) = 0;
  virtual Error DeleteChunks(const Context& ctx, const std::string& document_id) = 0;
  // The document and its chunks; ErrNotFound when unknown. A store that cannot take both at
  // once takes the chunks first, so a cut between the two writes leaves a document without
  // chunks, which serves nothing and goes with the retried delete (or at the next start, see
  // ChunklessDocuments), never chunks of a document that is gone.
  virtual Error DeleteDocument(const Context& ctx, const std::string& id) = 0;
  // Removes every chunk whose document is not stored, as an earlier version's deletes that took
  // the document first left them when cut short; how many went.
  virtual Result<std::int64_t> RemoveOrphanChunks(const Context& ctx) = 0;
  virtual Result<Document> GetDocument(const Context& ctx, const std::string& id) = 0;
  virtual Result<Document> GetDocumentByHash(const Context& ctx, const std::string& user_id,
                                             const std::string& hash) = 0;
  // Newest first (createdAt descending, then id ascending), paged like ChunksOfDocument.
  virtual Result<std::vector<Document>> ListDocuments(const Context& ctx, const DocumentFilter& f,
                                                      int limit, int offset) = 0;
  // Every "indexing" document of every user, oldest first.
  virtual Result<std::vector<Document>> PendingDocuments(const Context& ctx) = 0;
  // Every "ready" document of every user with fewer embedded chunks than chunks, oldest first.
  virtual Result<std::vector<Document>> PartialDocuments(const Context& ctx) = 0;
  // Every "ready" document of every user that has chunks to have and none stored, as deletes
  // that took the chunks and not yet the document left them when cut short; oldest first.
  virtual Result<std::vector<Document>> ChunklessDocuments(const Context& ctx) = 0;
  // Every matching chunk, embeddings included, in no fixed order.
  virtual Result<std::vector<Chunk>> SearchableChunks(const Context& ctx, const ChunkFilter& f) = 0;
  virtual Error SetChunkEmbedding(const Context& ctx, const std::string& chunk_id,
                                  const std::vector<float>& vector, const std::string& model) = 0;
  // Replaces the stored document with the same id; ErrNotFound when unknown.
  virtual Error UpdateDocument(const Context& ctx, const Document& d) = 0;
};

// Offered by a store that ranks chunks by vector itself.
class VectorSearcher {
 public:
  virtual ~VectorSearcher() = default;
  // At most limit matching chunks without an embedding of the model.
  virtual Result<std::vector<Chunk>> UnembeddedChunks(const Context& ctx, const ChunkFilter& f,
                                                      const std::string& model, int limit) = 0;
  // The nearest matching chunks with an embedding of the model, nearest first. When the store
  // cannot search by vector now: ErrVectorSearchUnavailable (possibly wrapped).
  virtual Result<std::vector<VectorHit>> VectorSearch(const Context& ctx,
                                                      const VectorQuery& q) = 0;
};

// A chunk as a scan shows it: views of the store's record, or of a batch it has just read,
// valid only during the call that shows them. Keyword search looks in fold(title + " " + text),
// which is FoldedTitle, a blank and FoldedText; Runs, when the store keeps them, are the runs of
// three bytes of those two. Norm is the Euclidean norm of the embedding.
struct ScannedChunk {
  std::string_view ID{};
  std::string_view DocumentID{};
  int Index = 0;
  std::string_view Title{};
  std::string_view Source{};
  std::span<const std::string> Tags{};
  std::string_view Text{};
  std::span<const float> Embedding{};
  std::string_view EmbedModel{};
  std::string_view FoldedTitle{};
  std::string_view FoldedText{};
  const text::Trigrams* Runs = nullptr;
  double Norm = 0;

  // As Chunk::HasEmbedding.
  bool HasEmbedding(std::string_view model) const {
    return !Embedding.empty() && (model.empty() || model == EmbedModel);
  }
};

// Offered by a store that can show the chunks of a search a batch at a time, so a search holds
// one batch rather than every chunk of the user: fn sees every chunk matching the filter, at
// most `batch` at a time, and must not call the store. Ends with ctx's error when ctx ends
// (checked before every batch); a failure of the store is returned as the store words it.
class ChunkScanner {
 public:
  virtual ~ChunkScanner() = default;
  using Batch = std::function<void(std::span<const ScannedChunk>)>;
  virtual Error ScanChunks(const Context& ctx, const ChunkFilter& f, std::size_t batch,
                           const Batch& fn) = 0;
};

// Shows chunks read from elsewhere to a scan, in one call: folds their titles and texts and
// measures their vectors on the way.
void ShowChunks(std::span<const Chunk> chunks, const ChunkScanner::Batch& fn);

// Offered by a store that can keep a vector index.
class VectorIndexer {
 public:
  virtual ~VectorIndexer() = default;
  // Makes the store ready for vectors of that length; ErrVectorSearchUnavailable when it cannot.
  virtual Error PrepareVectorIndex(const Context& ctx, int dimensions) = 0;
};

}  // namespace kuvo::knowledge
