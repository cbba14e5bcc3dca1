#pragma once

// The store of tool records that the registry keeps its catalogue in. The in-memory store and
// the database store both fulfil it.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/tool/tool.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/ctx/rwlock.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/limits/budget.hpp"
#include "pkg/limits/turns.hpp"

namespace kuvo::tool {

// Selects tools in List; an empty member sets no condition.
struct ListFilter {
  ::kuvo::tool::Status Status{};  // equal exactly
  ::kuvo::tool::Kind Kind{};      // equal exactly
  ::kuvo::tool::Risk Risk{};      // equal exactly
  std::string Tag{};              // one of the tool's tags equals it exactly
  std::string Query{};  // trimmed, a case-insensitive part of name, title or description
  // The account a listing that reads every record (one by a phrase) is made for: it is one of
  // the account's searches at once, waited for and refused as its other searches are. Empty:
  // not counted.
  std::string Caller{};
};

// Every store keeps this contract: a missing id or name is ErrNotFound; a name (or id) taken
// on Create, or a name held by another record on Update, is ErrDuplicateName; a record without
// an id is refused; Update replaces the whole record; List filters, sorts by name ascending and
// applies the offset before the limit (a limit of 0 or less means no limit). Records pass in
// and out as copies.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Error Create(const Context& ctx, const Tool& t) = 0;
  virtual Result<Tool> Get(const Context& ctx, std::string_view id) = 0;
  virtual Result<Tool> GetByName(const Context& ctx, std::string_view name) = 0;
  virtual Error Update(const Context& ctx, const Tool& t) = 0;
  virtual Error Delete(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<Tool>> List(const Context& ctx, const ListFilter& filter, int limit,
                                         int offset) = 0;
};

// Records kept in memory for the life of the process. Tools belong to no account, so they are
// charged together as the budget's shared account; a write the budget refuses stores nothing.
//
// Every caller reads the same records under one lock, which a waiting writer takes before the
// readers that come after it. A listing holds it one slice of records at a time and copies only
// the page it answers, so however many records it passes over, a write waits for one slice at
// most. A listing made for a caller (ListFilter::Caller) first takes one of the caller's turns
// of searching, at most `search_wait`, then fails with limits::ErrSearchesBusy.
class MemoryRepo final : public Repository {
 public:
  // Without a budget the store has one of its own with the default bounds; without turns of
  // searching, its own share for each caller.
  explicit MemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr,
                      std::shared_ptr<limits::Turns> searches = nullptr,
                      std::chrono::milliseconds search_wait =
                          std::chrono::seconds(limits::kSearchTurnWaitSeconds));
  MemoryRepo(const MemoryRepo&) = delete;
  MemoryRepo& operator=(const MemoryRepo&) = delete;

  Error Create(const Context& ctx, const Tool& t) override;
  Result<Tool> Get(const Context& ctx, std::string_view id) override;
  Result<Tool> GetByName(const Context& ctx, std::string_view name) override;
  Error Update(const Context& ctx, const Tool& t) override;
  Error Delete(const Context& ctx, std::string_view id) override;
  // Fails only when made for a caller that runs its share of searches already.
  Result<std::vector<Tool>> List(const Context& ctx, const ListFilter& filter, int limit,
                                 int offset) override;

 private:
  friend struct MemoryRepoInternals;  // for tests that hold a listing between its slices

  const std::shared_ptr<limits::Budget> budget_;
  const std::shared_ptr<limits::Turns> searches_;
  const std::chrono::milliseconds search_wait_;
  std::size_t slice_ = limits::kSharedStoreReadSlice;  // records a listing reads per hold
  std::function<void()> between_slices_;         // run between a listing's slices; tests only
  mutable WriterFirstMutex mu_;
  std::unordered_map<std::string, Tool> by_id_;          // guarded by mu_
  std::map<std::string, std::string, std::less<>> by_name_;  // name -> id; guarded by mu_
};

// An empty in-memory store.
std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr,
                                          std::shared_ptr<limits::Turns> searches = nullptr);

}  // namespace kuvo::tool
