#pragma once

// Long-term memories of every user in "memories". Every single-memory operation filters by
// the identifier and the owner, so another user's memory behaves like a missing one. A second
// memory with the same content hash is refused by the unique index on user and hash.

#include "internal/memory/memory.hpp"
#include "internal/storage/storage.hpp"

namespace kuvo::mongostore {

class MemoryRepo final : public memory::Repository {
 public:
  explicit MemoryRepo(storage::Collection coll) : coll_(std::move(coll)) {}

  Result<int> Count(const Context& ctx, const std::string& user_id) override;
  Error Create(const Context& ctx, const memory::Memory& m) override;
  Error Delete(const Context& ctx, const std::string& user_id, const std::string& id) override;
  Result<int> DeleteAll(const Context& ctx, const std::string& user_id) override;
  Result<memory::Memory> Get(const Context& ctx, const std::string& user_id,
                             const std::string& id) override;
  Result<memory::Memory> GetByHash(const Context& ctx, const std::string& user_id,
                                   const std::string& hash) override;
  Result<std::vector<memory::Memory>> List(const Context& ctx, const memory::Filter& f, int limit,
                                           int offset) override;
  Result<std::vector<memory::Memory>> Searchable(const Context& ctx,
                                                 const std::string& user_id) override;
  Error SetEmbedding(const Context& ctx, const std::string& user_id, const std::string& id,
                     const std::vector<float>& vec, const std::string& model) override;
  Error Touch(const Context& ctx, const std::string& user_id, const std::vector<std::string>& ids,
              timefmt::Time at) override;
  Error Update(const Context& ctx, const memory::Memory& m) override;

 private:
  Result<memory::Memory> findOne(const Context& ctx, const storage::Doc& filter);
  Result<std::vector<memory::Memory>> list(const Context& ctx, const storage::Doc& filter,
                                           storage::FindOpts opts);
  storage::Collection coll_;
};

// The memory as its document: the JSON keys, the identifier under "_id", times as dates, plus
// the hash, the vector and its model that the JSON form hides; empty optional fields left out.
storage::Doc Encode(const memory::Memory& m);
memory::Memory DecodeMemory(const storage::View& v);

}  // namespace kuvo::mongostore
