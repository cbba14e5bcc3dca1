#pragma once

// The result of a find decoded record by record, with the store's texts for a failing query
// and for a failure while the results were read.

#include <string_view>
#include <vector>

#include "internal/storage/storage.hpp"

namespace kuvo::mongostore {

template <class T>
Result<std::vector<T>> decodeAll(
    std::expected<std::vector<storage::Doc>, storage::Collection::FindError> found,
    std::string_view query, std::string_view reading, T (*decode)(const storage::View&)) {
  if (!found) return Fail(errors::Wrap(found.error().err, found.error().reading ? reading : query));
  std::vector<T> out;
  out.reserve(found->size());
  for (const auto& d : *found) out.push_back(decode(d.Read()));
  return out;
}

}  // namespace kuvo::mongostore
