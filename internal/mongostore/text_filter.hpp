#pragma once

// Free-text conditions of the database stores: the user's words are matched as plain text, never
// as a pattern of their own.

#include <initializer_list>
#include <string_view>

#include "internal/storage/bson.hpp"

namespace kuvo::mongostore {

// Adds {"$or": [{field: {"$regex": the quoted query, "$options": "i"}}, ...]}: the trimmed query
// as a literal, case-insensitive part of any of the fields. A blank query adds nothing. True when
// it added the condition: the query then reads every record the rest of the filter selects.
bool AddTextQuery(storage::Doc& filter, std::string_view query,
                  std::initializer_list<std::string_view> fields);

}  // namespace kuvo::mongostore
