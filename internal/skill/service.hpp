#pragma once

// The skill service: the only writer of skills. It validates, keeps each skill's embedding
// current, searches the active skills by meaning and by words, fills missing vectors, and runs
// a skill's tool for a caller. The tool system and the embedder are reached through small
// interfaces that start-up attaches.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/event/event.hpp"
#include "internal/llm/llm.hpp"
#include "internal/skill/skill.hpp"
#include "internal/storage/unknown_creates.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::skill {

// Tells whether the tool registry holds a tool of exactly that name, whatever its status.
class ToolChecker {
 public:
  virtual ~ToolChecker() = default;
  virtual bool HasTool(const Context& ctx, const std::string& name) = 0;
};

// What the tool side returns for one run.
struct ToolRunResult {
  std::string ToolName{};
  nlohmann::json Output = nlohmann::json::object();
  std::int64_t DurationMs = 0;
};

// Runs a registered tool on behalf of a user, asked from the client address group (empty when
// unknown); an empty user id means no user (a background job), and the tool system's default
// policy applies.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  virtual Result<ToolRunResult> ExecuteTool(const Context& ctx, const std::string& tool,
                                            const nlohmann::json& args,
                                            const std::string& user_id,
                                            const std::string& address_group) = 0;
};

// What one run of a skill returns.
struct ExecutionResult {
  std::string SkillID{};
  std::string SkillName{};
  std::string Tool{};
  nlohmann::json Output = nlohmann::json::object();
  std::int64_t DurationMs = 0;
  timefmt::Time At{};  // when the tool returned, UTC
};
void to_json(nlohmann::ordered_json& j, const ExecutionResult& v);

// "semantic", "keyword" or "hybrid" (also when empty).
struct SearchRequest {
  std::string Query{};
  std::string Mode{};
  int Limit = 0;  // <= 0: 5; above 50: 50
  double MinScore = 0;
  // The account searching: the search reads every active skill as one of its searches at once
  // (see ListFilter::Caller). Empty: not counted.
  std::string Caller{};
};

struct SearchResult {
  ::kuvo::skill::Skill Skill{};
  double Score = 0;
};
// {"skill", "score"}; the vector is never written.
void to_json(nlohmann::ordered_json& j, const SearchResult& v);

struct ReindexReport {
  int Total = 0;
  int Embedded = 0;
  int Skipped = 0;
  int Failed = 0;
  bool operator==(const ReindexReport&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ReindexReport& v);

// Vectors by text, shared by skill writes and query embeddings. Entries expire by age, not
// disuse, and the oldest goes first when the cache is full. Vectors are never changed after
// they are made, so the cache hands out the stored one.
class embedCache {
 public:
  // clock null: the system clock.
  embedCache(timefmt::Duration ttl, std::size_t max,
             std::shared_ptr<const timefmt::Clock> clock = nullptr);

  // A hit while the entry is at most ttl old; an older entry is dropped.
  std::optional<std::vector<float>> get(const std::string& key);
  // An empty vector is not stored.
  void put(const std::string& key, const std::vector<float>& vec);
  void clear();
  std::size_t size() const;

 private:
  struct item {
    std::vector<float> vec;
    timefmt::Time at;
  };
  timefmt::Time now() const;

  mutable std::mutex mu_;
  timefmt::Duration ttl_;
  std::size_t max_;
  std::shared_ptr<const timefmt::Clock> clock_;
  std::map<std::string, item> items_;
};

// The single text that stands for a skill in embeddings and keyword scoring: the name with
// "_" as blanks, the description, the tags and the example inputs.
std::string EmbeddingText(const Skill& s);

// Similarity in 0..1 of two vectors of the same length; 0 when they differ in length, are
// empty or either has no length.
double cosine(const std::vector<float>& a, const std::vector<float>& b);
// The runs of letters and digits of at least two characters in text::FoldCase(text), without
// repeats.
std::vector<std::string> tokenize(std::string_view text);
// The share of tokens found in the embedding text of the skill, text::FoldCase'd.
double keywordScore(const std::vector<std::string>& tokens, const Skill& s);

class Service {
 public:
  // bus, logger and clock may be null: no events, the default logger, the system clock.
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<event::Bus> bus,
          std::shared_ptr<log::Logger> logger = nullptr,
          std::shared_ptr<const timefmt::Clock> clock = nullptr);

  // Attached by start-up before serving. SetEmbedder empties the cache.
  void SetEmbedder(std::shared_ptr<llm::Embedder> embedder);
  void SetTools(std::shared_ptr<ToolChecker> checker, std::shared_ptr<ToolExecutor> executor);

  // Stores a new skill with a fresh id; a ValidationError lists every broken rule.
  Result<Skill> Register(const Context& ctx, const Skill& in);
  // Replaces the skill as a whole (id, creation time and vector kept); embeds again only
  // when its embedding text changed or it had no vector.
  Result<Skill> Update(const Context& ctx, const std::string& id, const Skill& in);
  Result<Skill> SetStatus(const Context& ctx, const std::string& id, const std::string& status);
  // A draft copy under the first free name of name_copy, name_copy2, ... name_copy100. The same
  // copy asked for again by `caller` after it was answered as of unknown outcome is stored under
  // the id, name and times it was given then, and kept once (storage::UnknownCreates).
  Result<Skill> Duplicate(const Context& ctx, const std::string& id, const std::string& caller);
  Error Delete(const Context& ctx, const std::string& id);
  Result<Skill> Get(const Context& ctx, const std::string& id);
  Result<std::vector<Skill>> List(const Context& ctx, const ListFilter& filter, int limit,
                                  int offset);
  // A dry run: what saving `in` under `id` would report, name clash included; never absent.
  Result<std::vector<FieldError>> Validate(const Context& ctx, const std::string& id,
                                           const Skill& in);

  // The active skills that fit the query, best first.
  Result<std::vector<SearchResult>> Search(const Context& ctx, SearchRequest req);
  // Fills missing vectors (every vector when forced) into `report` as it goes, so a run that
  // ends early (no embedder, a store failure, ctx ended) still tells how far it got. A skill
  // written meanwhile keeps what its writer stored and counts as skipped.
  Error Reindex(const Context& ctx, bool force, ReindexReport& report);

  // Runs the skill's tool with the arguments for the user (empty: no user), asked from the
  // client address group (empty when unknown). Refused before the tool when the skill is not
  // active, runs no tool, names an unknown tool, or misses a required argument.
  Result<ExecutionResult> ExecuteSkill(const Context& ctx, const std::string& id,
                                       const nlohmann::json& args, const std::string& user_id,
                                       const std::string& address_group);

  // The first free copy name for the base.
  Result<std::string> freeCopyName(const Context& ctx, const std::string& base);
  // The skill's vector, from the cache unless forced; none without an embedder or on failure.
  std::optional<std::vector<float>> embedSkillOpt(const Context& ctx, const Skill& s, bool force);

  embedCache& cache() { return cache_; }

 private:
  // What the service chose for a copy it made.
  struct chosen {
    std::string id;
    std::string name;
    timefmt::Time at;
    friend bool operator==(const chosen&, const chosen&) = default;
  };

  // The attachments, read once per operation.
  struct ports {
    std::shared_ptr<llm::Embedder> embedder;
    std::shared_ptr<ToolChecker> checker;
    std::shared_ptr<ToolExecutor> executor;
  };
  ports attached() const;

  void checkExecutorTool(const Context& ctx, const Skill& s, std::vector<FieldError>& errs);
  Result<std::vector<float>> embed(const Context& ctx, llm::Embedder& e, const std::string& text);
  void publish(const event::Type& type, const Skill& s, const std::string& tool = {});
  timefmt::Time now() const;

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<log::Logger> log_;
  std::shared_ptr<const timefmt::Clock> clock_;
  mutable std::shared_mutex ports_mu_;
  ports ports_;
  embedCache cache_;
  storage::UnknownCreates<chosen> unknown_creates_;
};

// A service with the default logger, the UTC clock and a cache of 512 entries for 10 minutes.
std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo,
                                    std::shared_ptr<event::Bus> bus);

}  // namespace kuvo::skill
