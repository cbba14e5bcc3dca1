#pragma once

// Long-term memory: short, durable facts about each user that the assistant recalls in later
// conversations. This header holds the record, its vocabularies, validation, the errors and
// the storage interface; service.hpp holds the one writer of memories.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/limits/budget.hpp"
#include "pkg/limits/partitions.hpp"
#include "pkg/text/patterns.hpp"
#include "pkg/timefmt/timefmt.hpp"
#include "pkg/vecmath/rows.hpp"

namespace kuvo::memory {

// The sort of fact.
using Kind = std::string;
inline const Kind KindLongTerm = "long_term";  // a durable fact or preference; the default
inline const Kind KindSemantic = "semantic";   // domain knowledge or a rule
inline const Kind KindEpisodic = "episodic";   // a dated event
bool ValidKind(std::string_view k);

// Who caused the memory. A memory of the user is never turned back to "auto".
using Origin = std::string;
inline const Origin OriginUser = "user";  // written or confirmed by the user
inline const Origin OriginAuto = "auto";  // learned from a chat turn or written by a tool
bool ValidOrigin(std::string_view o);

// The result of a write.
using Outcome = std::string;
inline const Outcome OutcomeCreated = "created";
inline const Outcome OutcomeUpdated = "updated";
inline const Outcome OutcomeUnchanged = "unchanged";

// What the learning step decided about one fact.
using Action = std::string;
inline const Action ActionNew = "new";
inline const Action ActionUpdate = "update";

// Limits of a memory, in characters (runes) and entries.
inline constexpr std::size_t kMinContent = 4;
inline constexpr std::size_t kMaxContent = 400;
inline constexpr std::size_t kMaxTags = 8;
inline constexpr std::size_t kMaxTagLen = 32;

// One remembered fact of one user. Times are UTC.
struct Memory {
  std::string ID{};
  std::string UserID{};
  memory::Kind Kind{};
  std::string Content{};  // one normalised sentence
  std::vector<std::string> Tags{};
  memory::Origin Origin{};
  std::string ConversationID{};
  double Importance = 0;  // 0 to 1
  int UseCount = 0;
  std::optional<timefmt::Time> LastUsedAt{};
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};  // moves on every write, reaffirmations included
  // Kept by the stores, never written to JSON.
  std::string Hash{};                // HashOf(Content)
  std::vector<float> Embedding{};    // set and cleared together with EmbedModel
  std::string EmbedModel{};

  // True when the memory has a vector made by that model.
  bool HasEmbedding(std::string_view model) const {
    return !Embedding.empty() && EmbedModel == model;
  }
};
// The JSON form: hash, vector and model name are never written.
void to_json(nlohmann::ordered_json& j, const Memory& m);

// What List selects; the empty fields select anything.
struct Filter {
  std::string UserID{};
  memory::Kind Kind{};
  std::string Query{};  // must occur in the content, regardless of letter case
  std::string Tag{};    // must equal one stored tag after trimming and lower-casing
};

// A search result: the memory without its vector, and its score.
struct Hit {
  memory::Memory Memory{};
  double Score = 0;
};
// The memory's fields inline, plus "score".
void to_json(nlohmann::ordered_json& j, const Hit& h);

using FieldError = errors::FieldError;

// Every problem found, in the order the checks ran; carried as the payload of an Error.
struct ValidationError {
  std::vector<FieldError> Errors{};
  // "memory: geçersiz anı: field: message; field: message".
  std::string Text() const;
};
// An error carrying the problems; found again with errors::As<ValidationError>.
Error Invalid(std::vector<FieldError> fields);

inline const Error ErrNotFound = errors::New("memory: anı bulunamadı");
inline const Error ErrDuplicate = errors::New("memory: aynı anı zaten var");
inline const Error ErrLimitReached = errors::New("memory: kullanıcı başına anı sınırına ulaşıldı");
inline const Error ErrEmbedderMissing =
    errors::New("memory: embedding sağlayıcısı yapılandırılmamış");
inline const Error ErrQuestionNotFound =
    errors::New("bellek sorusu bulunamadı veya süresi doldu");
inline const Error ErrQuestionNotOwner = errors::New("bellek sorusu başka bir kullanıcıya ait");

// Every run of white space collapsed to one blank, both ends trimmed.
std::string Normalize(std::string_view s);

// The subsystem's letter folding for hashing, duplicate detection and keyword scoring.
std::string fold(std::string_view s);

// 32 lower-case hex digits: the first half of SHA-256 over fold(Normalize(content)), so
// contents that differ only in letter case, Turkish or circumflexed letters or spacing hash
// alike.
std::string HashOf(std::string_view content);

// The normalised content and, when it is shorter than 4 or longer than 400 runes, the problem.
std::pair<std::string, std::optional<FieldError>> validateContent(std::string_view content);

// Tags normalised, lower-cased, empties and repeats dropped in first-seen order; a problem
// when one is longer than 32 runes (the walk stops there) or more than 8 remain.
std::pair<std::vector<std::string>, std::optional<FieldError>> cleanTags(
    const std::vector<std::string>& tags);

// Storage of memories. Records are values: what goes in is copied, what comes out is the
// caller's own. Every read and write is scoped to the owner, so another user's memory behaves
// like a missing one.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<int> Count(const Context& ctx, const std::string& user_id) = 0;
  // ErrDuplicate when the id exists or the user has a memory with the same hash.
  virtual Error Create(const Context& ctx, const Memory& m) = 0;
  virtual Error Delete(const Context& ctx, const std::string& user_id, const std::string& id) = 0;
  // How many were removed.
  virtual Result<int> DeleteAll(const Context& ctx, const std::string& user_id) = 0;
  // With the vector.
  virtual Result<Memory> Get(const Context& ctx, const std::string& user_id,
                             const std::string& id) = 0;
  virtual Result<Memory> GetByHash(const Context& ctx, const std::string& user_id,
                                   const std::string& hash) = 0;
  // Newest UpdatedAt first, then id ascending; offset (negative: 0) skipped, at most limit
  // (0 or less: all); without vectors.
  virtual Result<std::vector<Memory>> List(const Context& ctx, const Filter& f, int limit,
                                           int offset) = 0;
  // All the user's memories with their vectors, in the order of List.
  virtual Result<std::vector<Memory>> Searchable(const Context& ctx,
                                                 const std::string& user_id) = 0;
  // Sets the vector and its model and nothing else.
  virtual Error SetEmbedding(const Context& ctx, const std::string& user_id, const std::string& id,
                             const std::vector<float>& vec, const std::string& model) = 0;
  // Use count plus one and last use set, for each listed memory of the user; unknown ids are
  // skipped and UpdatedAt stays.
  virtual Error Touch(const Context& ctx, const std::string& user_id,
                      const std::vector<std::string>& ids, timefmt::Time at) = 0;
  // Replaces the stored memory wholly; ErrDuplicate when another memory of the user has the
  // given hash.
  virtual Error Update(const Context& ctx, const Memory& m) = 0;
};

// A memory as a scan shows it, valid only during the call that shows it: the record (without
// its vector), its vector and the model that made it (the record's EmbedModel, which a store may
// keep once for many memories so a scan need not reach into each record), the folded text
// keyword search looks in (content, then each tag after a blank) with the runs of three bytes in
// it when the store keeps them, and the vector's norm summed as Norm<1> sums it.
struct ScannedMemory {
  const memory::Memory* Memory = nullptr;
  std::span<const float> Embedding{};
  std::string_view EmbedModel{};
  std::string_view Haystack{};
  const text::Trigrams* Runs = nullptr;
  double Norm = 0;
};

// Offered by a store that keeps memories in process: shows all of a user's memories in place,
// with what search needs made once when they were stored, rather than copying them out. fn runs
// under the store's lock and must not call the store.
class Scanner {
 public:
  virtual ~Scanner() = default;
  using Batch = std::function<void(std::span<const ScannedMemory>)>;
  virtual Error ScanSearchable(const Context& ctx, const std::string& user_id,
                               const Batch& fn) = 0;
};

// A Repository in process memory, lost at exit. Each user's memories sit apart under a lock of
// their own (limits::Partitions), so one user's reads and scans, however long, never hold the
// lock another user's write takes; within a user, a waiting writer goes before the readers that
// come after it. The uniqueness checks run under the same lock as the write; ids are unique in
// the whole store. Each memory is charged to its owner in a byte budget shared with the other
// in-memory stores; a write the budget refuses changes nothing.
class MemoryRepo : public Repository, public Scanner {
 public:
  // Without a budget the store has one of its own with the default bounds.
  explicit MemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr);

  Result<int> Count(const Context& ctx, const std::string& user_id) override;
  Error Create(const Context& ctx, const Memory& m) override;
  Error Delete(const Context& ctx, const std::string& user_id, const std::string& id) override;
  Result<int> DeleteAll(const Context& ctx, const std::string& user_id) override;
  Result<Memory> Get(const Context& ctx, const std::string& user_id,
                     const std::string& id) override;
  Result<Memory> GetByHash(const Context& ctx, const std::string& user_id,
                           const std::string& hash) override;
  Result<std::vector<Memory>> List(const Context& ctx, const Filter& f, int limit,
                                   int offset) override;
  Result<std::vector<Memory>> Searchable(const Context& ctx, const std::string& user_id) override;
  Error SetEmbedding(const Context& ctx, const std::string& user_id, const std::string& id,
                     const std::vector<float>& vec, const std::string& model) override;
  Error Touch(const Context& ctx, const std::string& user_id, const std::vector<std::string>& ids,
              timefmt::Time at) override;
  Error Update(const Context& ctx, const Memory& m) override;
  Error ScanSearchable(const Context& ctx, const std::string& user_id, const Batch& fn) override;

 private:
  // A memory with its folded text for keyword search; its vector lives in its user's rows.
  struct stored {
    Memory memory{};  // Embedding left empty
    std::string haystack{};
    text::Trigrams runs{};  // of the haystack
    std::uint32_t slot = vecmath::Rows<1>::kNone;
    std::size_t charged = 0;  // in the budget
  };
  // The user's memories as a scan shows them, vectors in the order they lie in memory, with
  // the names of their models kept once.
  struct views {
    std::unordered_set<std::string> models;  // what the views' EmbedModel point into
    std::vector<ScannedMemory> all;
  };
  // One user's memories by id, their vectors side by side (memory sums vector products element
  // by element), the id of each by hash, and the views made by the first scan after a write,
  // kept until the next write. Scans share the read lock, so the one that makes the views puts
  // them here under a lock of their own.
  struct records {
    std::unordered_map<std::string, stored> items;
    vecmath::Rows<1> rows;
    std::unordered_map<std::string, std::string> by_hash;
    mutable std::mutex views_mu;
    mutable std::shared_ptr<const views> seen;
    bool empty() const { return items.empty(); }
  };

  // The memory as stored, its texts folded and charged; made before any lock is taken.
  static stored made(const Memory& m);
  // Copies of the user's memories, with or without their vectors; caller holds the lock.
  static std::vector<Memory> copies(const records& r, bool with_vectors);
  static Memory copyOut(const records& r, const stored& s);  // with the vector
  // Stores the memory, with its vector, over what was stored under its id, and indexes its
  // hash; caller holds the write lock.
  static void put(records& r, stored s, std::span<const float> vec);
  // The user's views, made when a write dropped them; caller holds the lock, read or write.
  static std::shared_ptr<const views> viewsOf(const records& r);
  // Drops the user's kept views; caller holds the write lock.
  static void forgetViews(records& r);
  // Enters an id in the store's ids; false when some user holds it already.
  bool claimID(const std::string& id);
  void releaseID(const std::string& id);

  const std::shared_ptr<limits::Budget> budget_;
  limits::Partitions<records> users_;  // by user id
  // Every stored id, unique in the store. A leaf, taken under a user's lock.
  std::mutex ids_mu_;
  std::unordered_set<std::string> ids_;
};

// Newest UpdatedAt first, equal times by id in byte order: the order of List and Searchable.
void sortNewestFirst(std::vector<Memory>& ms);

}  // namespace kuvo::memory
