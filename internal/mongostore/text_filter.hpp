#pragma once

// Free-text conditions of the database stores: the user's words are matched as plain text, never
// as a pattern of their own.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/bson.hpp"

namespace kuvo::mongostore {

// Adds {"$or": [{field: {"$regex": the quoted query, "$options": "i"}}, ...]}: the trimmed query
// as a literal, case-insensitive part of any of the fields. A blank query adds nothing. True when
// it added the condition: the query then reads every record the rest of the filter selects.
bool AddTextQuery(storage::Doc& filter, std::string_view query,
                  std::initializer_list<std::string_view> fields);

// The pattern of the stored tags that are knowledge::SameTag as tag: anchored at both ends, one
// literal rune or class of runes for each rune of the folded tag, each class holding every rune
// that folds to that one ("ı" stands for i, I, İ, ı, î and Î). Linear to match; it has no
// repetition and none of the tag's own characters acts as syntax.
std::string TagPattern(std::string_view tag);

// Adds {field: {"$in": [TagPattern of each tag]}}: a stored list holding a tag that is the same
// as one of tags.
void AddTagCondition(storage::Doc& filter, std::string_view field,
                     const std::vector<std::string>& tags);

}  // namespace kuvo::mongostore
