#pragma once

// The store of tool records that the registry keeps its catalogue in. The in-memory store and
// the database store both fulfil it.

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/tool/tool.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/limits/budget.hpp"

namespace kuvo::tool {

// Selects tools in List; an empty member sets no condition.
struct ListFilter {
  ::kuvo::tool::Status Status{};  // equal exactly
  ::kuvo::tool::Kind Kind{};      // equal exactly
  ::kuvo::tool::Risk Risk{};      // equal exactly
  std::string Tag{};              // one of the tool's tags equals it exactly
  std::string Query{};  // trimmed, a case-insensitive part of name, title or description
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

// Records kept in memory for the life of the process. The context is not used. Tools belong to
// no account, so they are charged together as the budget's shared account; a write the budget
// refuses stores nothing.
class MemoryRepo final : public Repository {
 public:
  // Without a budget the store has one of its own with the default bounds.
  explicit MemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr);
  MemoryRepo(const MemoryRepo&) = delete;
  MemoryRepo& operator=(const MemoryRepo&) = delete;

  Error Create(const Context& ctx, const Tool& t) override;
  Result<Tool> Get(const Context& ctx, std::string_view id) override;
  Result<Tool> GetByName(const Context& ctx, std::string_view name) override;
  Error Update(const Context& ctx, const Tool& t) override;
  Error Delete(const Context& ctx, std::string_view id) override;
  // Never fails.
  Result<std::vector<Tool>> List(const Context& ctx, const ListFilter& filter, int limit,
                                 int offset) override;

 private:
  const std::shared_ptr<limits::Budget> budget_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Tool> by_id_;          // guarded by mu_
  std::map<std::string, std::string, std::less<>> by_name_;  // name -> id; guarded by mu_
};

// An empty in-memory store.
std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr);

}  // namespace kuvo::tool
