#pragma once

// The skill catalogue in "skills". Names are unique through the collection's unique index
// alone; the store never compares them itself.

#include "internal/mongostore/catalogue.hpp"
#include "internal/skill/skill.hpp"

namespace kuvo::mongostore {

class SkillRepo final : public skill::Repository {
 public:
  explicit SkillRepo(storage::Collection coll);

  Error Create(const Context& ctx, const skill::Skill& s) override;
  Error Delete(const Context& ctx, const std::string& id) override;
  Result<skill::Skill> Get(const Context& ctx, const std::string& id) override;
  Result<skill::Skill> GetByName(const Context& ctx, const std::string& name) override;
  Result<std::vector<skill::Skill>> List(const Context& ctx, const skill::ListFilter& filter,
                                         int limit, int offset) override;
  Error Update(const Context& ctx, const skill::Skill& s) override;
  Error SetEmbedding(const Context& ctx, const std::string& id, const std::vector<float>& embedding,
                     timefmt::Time seen) override;

 private:
  Catalogue cat_;
};

// The skill as its document: the JSON keys, the identifier under "_id", the embedding under
// "embedding" when there is one, times as dates.
storage::Doc Encode(const skill::Skill& s);
skill::Skill DecodeSkill(const storage::View& v);

}  // namespace kuvo::mongostore
