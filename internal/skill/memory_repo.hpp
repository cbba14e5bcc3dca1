#pragma once

// The skill store of a server without a database: two maps under one read-write lock, every
// skill copied in and out; its content is lost at exit.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/skill/skill.hpp"

namespace kuvo::skill {

class MemoryRepo final : public Repository {
 public:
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
  mutable std::shared_mutex mu_;
  std::map<std::string, Skill> by_id_;
  std::map<std::string, std::string> by_name_;  // name -> id, one entry per stored skill
};

std::shared_ptr<MemoryRepo> NewMemoryRepo();

}  // namespace kuvo::skill
