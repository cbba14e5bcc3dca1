#pragma once

// Free-text conditions of the database stores: the user's words are matched as plain text, never
// as a pattern of their own.

#include <optional>
#include <string>
#include <string_view>

#include "internal/storage/bson.hpp"

namespace kuvo::mongostore {

// The text with each of \ . + * ? ( ) [ ] { } ^ $ | behind a backslash.
std::string EscapeRegex(std::string_view text);

// A case-insensitive substring match of the trimmed query ({"$regex": ..., "$options": "i"});
// nothing when the query is blank, so no condition is added.
std::optional<storage::Doc> ContainsIgnoringCase(std::string_view query);

}  // namespace kuvo::mongostore
