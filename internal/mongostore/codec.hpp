#pragma once

// Records as database documents: the JSON keys of each record, the identifier under "_id",
// times as dates, empty optional fields left out.

#include "internal/conversation/conversation.hpp"
#include "internal/persona/persona.hpp"
#include "internal/storage/bson.hpp"
#include "internal/user/user.hpp"

namespace kuvo::mongostore {

storage::Doc Encode(const conversation::Conversation& c);
conversation::Conversation DecodeConversation(const storage::View& v);

storage::Doc Encode(const conversation::Message& m);
conversation::Message DecodeMessage(const storage::View& v);

storage::Doc Encode(const persona::Profile& p);
persona::Profile DecodeProfile(const storage::View& v);

storage::Doc Encode(const user::User& u);
user::User DecodeUser(const storage::View& v);

}  // namespace kuvo::mongostore
