#pragma once

// The skill store of a server without a database: two maps under one read-write lock, every
// skill copied in and out; its content is lost at exit. Skills belong to no account, so they are
// charged together as the budget's shared account; a write the budget refuses stores nothing.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/skill/skill.hpp"
#include "pkg/limits/budget.hpp"

namespace kuvo::skill {

class MemoryRepo final : public Repository {
 public:
  // Without a budget the store has one of its own with the default bounds.
  explicit MemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr);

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
  const std::shared_ptr<limits::Budget> budget_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Skill> by_id_;
  std::map<std::string, std::string> by_name_;  // name -> id, one entry per stored skill
};

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr);

}  // namespace kuvo::skill
