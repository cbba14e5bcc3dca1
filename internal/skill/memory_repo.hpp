#pragma once

// The skill store of a server without a database: two maps under one read-write lock, every
// skill copied in and out; its content is lost at exit. Skills belong to no account, so they are
// charged together as the budget's shared account; a write the budget refuses stores nothing.
//
// Every caller reads the same skills under that lock, which a waiting writer takes before the
// readers that come after it. A listing holds it one slice of skills at a time and copies only
// the page it answers, so however many skills it passes over, a write waits for one slice at
// most. A listing made for a caller (ListFilter::Caller) first takes one of the caller's turns
// of searching, at most `search_wait`, then fails with limits::ErrSearchesBusy.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/skill/skill.hpp"
#include "pkg/ctx/rwlock.hpp"
#include "pkg/limits/budget.hpp"
#include "pkg/limits/turns.hpp"

namespace kuvo::skill {

class MemoryRepo final : public Repository {
 public:
  // Without a budget the store has one of its own with the default bounds; without turns of
  // searching, its own share for each caller.
  explicit MemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr,
                      std::shared_ptr<limits::Turns> searches = nullptr,
                      std::chrono::milliseconds search_wait =
                          std::chrono::seconds(limits::kSearchTurnWaitSeconds));

  Error Create(const Context& ctx, const Skill& s) override;
  Error Delete(const Context& ctx, const std::string& id) override;
  Result<Skill> Get(const Context& ctx, const std::string& id) override;
  Result<Skill> GetByName(const Context& ctx, const std::string& name) override;
  Result<std::vector<Skill>> List(const Context& ctx, const ListFilter& filter, int limit,
                                  int offset) override;
  Error Update(const Context& ctx, const Skill& s) override;
  Error SetEmbedding(const Context& ctx, const std::string& id, const std::vector<float>& embedding,
                     timefmt::Time seen) override;

 private:
  friend struct MemoryRepoInternals;  // for tests that hold a listing between its slices

  const std::shared_ptr<limits::Budget> budget_;
  const std::shared_ptr<limits::Turns> searches_;
  const std::chrono::milliseconds search_wait_;
  std::size_t slice_ = limits::kSharedStoreReadSlice;  // skills a listing reads per hold
  std::function<void()> between_slices_;         // run between a listing's slices; tests only
  mutable WriterFirstMutex mu_;
  std::map<std::string, Skill> by_id_;
  std::map<std::string, std::string> by_name_;  // name -> id, one entry per stored skill
};

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr,
                                          std::shared_ptr<limits::Turns> searches = nullptr);

}  // namespace kuvo::skill
