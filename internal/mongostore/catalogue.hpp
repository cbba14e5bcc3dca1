#pragma once

// What the skill and the tool stores share: a catalogue of records addressed by a unique name,
// stored whole, listed by name. Each store brings its texts, its sentinels and its codec.

#include <string>
#include <string_view>
#include <vector>

#include "internal/mongostore/codec.hpp"
#include "internal/storage/storage.hpp"

namespace kuvo::mongostore {

struct CatalogueTexts {
  std::string_view missingID;  // a record without an identifier
  std::string_view insert;     // insert failed
  std::string_view read;       // find one failed
  std::string_view replace;    // replace failed
  std::string_view remove;     // delete failed
  std::string_view listQuery;  // the list query failed
  Error notFound;
  Error duplicateName;
};

// The commands of the catalogue over one collection, in documents.
class Catalogue {
 public:
  Catalogue(storage::Collection coll, const CatalogueTexts& texts)
      : coll_(std::move(coll)), texts_(texts) {}

  // Inserts a record under a new id; an insert whose reply is lost is settled by reading the
  // record back by its id (InsertSettled).
  Error Create(const Context& ctx, std::string_view id, const storage::Doc& doc) const;
  Result<storage::Doc> FindOne(const Context& ctx, std::string_view key,
                               std::string_view value) const;
  // A replace or delete whose reply is lost is settled by reading the record back by its id
  // (ReplaceSettled, storage::Collection::Delete).
  Error Replace(const Context& ctx, std::string_view id, const storage::Doc& doc) const;
  Error Delete(const Context& ctx, std::string_view id) const;

  // The record whose key equals value, decoded.
  template <class Record>
  Result<Record> FindOne(const Context& ctx, std::string_view key, std::string_view value,
                         Record (*decode)(const storage::View&)) const {
    auto d = FindOne(ctx, key, value);
    if (!d) return Fail(d.error());
    return decode(d->Read());
  }
  // By name ascending; a positive offset skips, a positive limit caps. Made for a caller
  // (storage::FindOpts::caller), it is one of the caller's searches.
  template <class Record>
  Result<std::vector<Record>> List(const Context& ctx, const storage::Doc& filter, int limit,
                                   int offset, Record (*decode)(const storage::View&),
                                   const std::string& caller) const {
    storage::FindOpts o = byName(limit, offset);
    o.caller = caller;
    return DecodeAll(coll_.Find(ctx, filter, o), texts_.listQuery,
                     "mongostore: sonuçlar okunamadı", decode);
  }

  const storage::Collection& Coll() const { return coll_; }

 private:
  static storage::FindOpts byName(int limit, int offset);

  storage::Collection coll_;
  const CatalogueTexts& texts_;
};

}  // namespace kuvo::mongostore
