#pragma once

// What the skill and the tool stores share: a catalogue of records addressed by a unique name,
// stored whole, listed by name. Each store brings its texts, its sentinels and its codec.

#include <string_view>
#include <vector>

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

  Error Create(const Context& ctx, std::string_view id, const storage::Doc& doc) const;
  Result<storage::Doc> FindOne(const Context& ctx, std::string_view key,
                               std::string_view value) const;
  Error Replace(const Context& ctx, std::string_view id, const storage::Doc& doc) const;
  Error Delete(const Context& ctx, std::string_view id) const;
  // By name ascending; a positive offset skips, a positive limit caps.
  Result<std::vector<storage::Doc>> List(const Context& ctx, const storage::Doc& filter, int limit,
                                         int offset) const;

  // The same two reads with each document decoded into a new record.
  template <class Decode>
  auto FindOne(const Context& ctx, std::string_view key, std::string_view value,
               Decode decode) const -> Result<decltype(decode(storage::View(nullptr)))> {
    auto d = FindOne(ctx, key, value);
    if (!d) return Fail(d.error());
    return decode(d->Read());
  }
  template <class Decode>
  auto List(const Context& ctx, const storage::Doc& filter, int limit, int offset,
            Decode decode) const
      -> Result<std::vector<decltype(decode(storage::View(nullptr)))>> {
    auto docs = List(ctx, filter, limit, offset);
    if (!docs) return Fail(docs.error());
    std::vector<decltype(decode(storage::View(nullptr)))> out;
    out.reserve(docs->size());
    for (const storage::Doc& d : *docs) out.push_back(decode(d.Read()));
    return out;
  }

  // The free-text condition: the trimmed query as a literal, case-insensitive part of any of
  // the fields; nothing is added when the query is blank.
  static void AddQuery(storage::Doc& filter, std::string_view query,
                       std::initializer_list<std::string_view> fields);

  const storage::Collection& Coll() const { return coll_; }
  const CatalogueTexts& Texts() const { return texts_; }

 private:
  storage::Collection coll_;
  const CatalogueTexts& texts_;
};

}  // namespace kuvo::mongostore
