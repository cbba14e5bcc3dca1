#pragma once

// The tool catalogue in "tools". Names are unique through the collection's unique index
// alone; the store never compares them itself.

#include "internal/mongostore/catalogue.hpp"
#include "internal/tool/repository.hpp"

namespace kuvo::mongostore {

class ToolRepo final : public tool::Repository {
 public:
  explicit ToolRepo(storage::Collection coll);

  Error Create(const Context& ctx, const tool::Tool& t) override;
  Result<tool::Tool> Get(const Context& ctx, std::string_view id) override;
  Result<tool::Tool> GetByName(const Context& ctx, std::string_view name) override;
  Error Update(const Context& ctx, const tool::Tool& t) override;
  Error Delete(const Context& ctx, std::string_view id) override;
  Result<std::vector<tool::Tool>> List(const Context& ctx, const tool::ListFilter& filter,
                                       int limit, int offset) override;

 private:
  Catalogue cat_;
};

// The tool as its document: the JSON keys, the identifier under "_id", times as dates.
storage::Doc Encode(const tool::Tool& t);
tool::Tool DecodeTool(const storage::View& v);

}  // namespace kuvo::mongostore
