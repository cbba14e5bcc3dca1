#pragma once

// Records as database documents: the JSON keys of each record, the identifier under "_id",
// times as dates, empty optional fields left out.

#include "internal/conversation/conversation.hpp"
#include "internal/mongostore/settled.hpp"
#include "internal/persona/persona.hpp"
#include "internal/storage/bson.hpp"
#include "internal/storage/storage.hpp"
#include "internal/user/user.hpp"

namespace kuvo::mongostore {

// The records of a find, decoded; a failing query is wrapped with the query text, a failure
// while reading the results with the reading text.
template <class T>
Result<std::vector<T>> DecodeAll(
    std::expected<std::vector<storage::Doc>, storage::Collection::FindError> found,
    std::string_view query, std::string_view reading, T (*decode)(const storage::View&)) {
  if (!found) return Fail(errors::Wrap(found.error().err, found.error().reading ? reading : query));
  std::vector<T> out;
  out.reserve(found->size());
  for (const auto& d : *found) out.push_back(decode(d.Read()));
  return out;
}

storage::Doc Encode(const conversation::Conversation& c);
conversation::Conversation DecodeConversation(const storage::View& v);

storage::Doc Encode(const conversation::Message& m);
conversation::Message DecodeMessage(const storage::View& v);

storage::Doc Encode(const persona::Profile& p);
persona::Profile DecodeProfile(const storage::View& v);

storage::Doc Encode(const user::User& u);
user::User DecodeUser(const storage::View& v);

}  // namespace kuvo::mongostore
