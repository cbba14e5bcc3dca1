#pragma once

// The database implementations of the domain stores. Each holds only its collection handles:
// no cache, no lock. Database failures are wrapped in "mongostore: ..." texts with the cause
// kept, except by the account store, which returns them as the driver reports them.

#include <memory>

#include "internal/conversation/conversation.hpp"
#include "internal/persona/persona.hpp"
#include "internal/storage/storage.hpp"
#include "internal/user/user.hpp"

namespace kuvo::mongostore {

// Conversations in "conversations", their messages in "messages".
class Repo final : public conversation::Repository {
 public:
  explicit Repo(const storage::DB& db);

  Error CreateConversation(const Context& ctx, const conversation::Conversation& c) override;
  Result<conversation::Conversation> GetConversation(const Context& ctx,
                                                     const std::string& id) override;
  Result<std::vector<conversation::Conversation>> ListConversations(const Context& ctx,
                                                                    const std::string& user_id,
                                                                    int limit,
                                                                    int offset) override;
  Error UpdateTitle(const Context& ctx, const std::string& id, const std::string& title) override;
  Error DeleteConversation(const Context& ctx, const std::string& id) override;
  Result<std::int64_t> DeleteLeftMessages(const Context& ctx, const std::string& id) override;
  Error AppendMessage(const Context& ctx, const conversation::Message& m) override;
  Result<std::vector<conversation::Message>> Messages(const Context& ctx, const std::string& id,
                                                      int limit) override;
  Result<conversation::Message> GetMessage(const Context& ctx, const std::string& conversation_id,
                                           const std::string& message_id) override;
  Error ResolveToolConfirm(const Context& ctx, const std::string& conversation_id,
                           const std::string& confirm_id,
                           const conversation::ToolConfirmResolution& res) override;

 private:
  // Whether the message is stored under its id already, in its conversation with its role and
  // content: an earlier write of it that landed although its reply was lost.
  bool alreadyStored(const Context& ctx, const conversation::Message& m);

  storage::Collection convs_;
  storage::Collection messages_;
};
std::shared_ptr<conversation::Repository> New(const storage::DB& db);

// Behaviour profiles in "personas"; the unique name index keeps names unique.
class PersonaRepo final : public persona::Repository {
 public:
  explicit PersonaRepo(storage::Collection coll) : coll_(std::move(coll)) {}

  // Creates the indexes, which the database creates again should an outage lose them.
  Error EnsureIndexes(const Context& ctx);
  Result<std::vector<persona::Profile>> List(const Context& ctx) override;
  Result<std::vector<persona::Profile>> GetByUser(const Context& ctx,
                                                  const std::string& user_id) override;
  Result<persona::Profile> Get(const Context& ctx, const std::string& id) override;
  Result<persona::Profile> Create(const Context& ctx, const persona::Profile& p) override;
  Result<persona::Profile> Update(const Context& ctx, const persona::Profile& p) override;
  Error Delete(const Context& ctx, const std::string& id) override;

 private:
  storage::Collection coll_;
};

// Accounts in "users", usernames stored normalised.
class userRepo final : public user::Store {
 public:
  explicit userRepo(storage::Collection users) : users_(std::move(users)) {}

  // Creates the indexes, which the database creates again should an outage lose them.
  Error EnsureIndexes(const Context& ctx);
  Result<user::User> ByID(const Context& ctx, const std::string& id) override;
  Result<user::User> ByUsername(const Context& ctx, const std::string& name) override;
  // An insert that failed is settled by reading the account back (InsertSettled).
  Error Create(const Context& ctx, const user::User& u) override;
  Result<std::vector<user::User>> List(const Context& ctx, int limit) override;
  Error UpdateLastLogin(const Context& ctx, const std::string& id,
                        std::int64_t unix_seconds) override;

 private:
  Result<user::User> findOne(const Context& ctx, const storage::Doc& filter);
  storage::Collection users_;
};

}  // namespace kuvo::mongostore
