#pragma once

// The only way in to conversations: adds identifiers, timestamps and the ownership check on
// top of a Repository.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/conversation/conversation.hpp"
#include "internal/storage/parents.hpp"
#include "internal/storage/unknown_creates.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::conversation {

// What AddUserMessage hands back. When the title update fails after the message was stored,
// Stored holds the message and Err the failure.
struct UserMessageResult {
  std::optional<Message> Stored;
  std::string NewTitle;  // empty when the title did not change
  Error Err;
};

class Service {
 public:
  // `clock` stamps new records; nullptr uses the system clock. Times are UTC.
  explicit Service(std::shared_ptr<Repository> repo,
                   std::shared_ptr<const timefmt::Clock> clock = nullptr);

  // A new conversation, stored in one write under the trimmed title, or "Yeni konuşma" when the
  // title is blank. The same create sent again by the user after it was answered as of unknown
  // outcome is stored under the ids and times it was given then, and kept once
  // (storage::UnknownCreates).
  Result<Conversation> Create(const Context& ctx, const std::string& user_id,
                              std::string_view title = {}) const;
  // The conversation when it belongs to the user; another user's looks missing (ErrNotFound).
  Result<Conversation> Get(const Context& ctx, const std::string& user_id,
                           const std::string& conversation_id) const;
  // The user's conversations, as the repository lists them.
  Result<std::vector<Conversation>> List(const Context& ctx, const std::string& user_id,
                                         int limit, int offset) const;
  // Removes the user's conversation with its messages. A message being stored as the delete
  // comes is stored first and removed with the others; one that comes while the delete runs
  // waits for it and finds the conversation gone (or, the delete failed, kept). A conversation
  // already gone whose messages an earlier delete left behind has them removed: no error then,
  // ErrNotFound when nothing was left. A delete that removed the conversation, or found it gone,
  // tells the function set with OnDeleted before it returns.
  Error Delete(const Context& ctx, const std::string& user_id,
               const std::string& conversation_id) const;
  // What a delete tells once the user's conversation is gone: the work still running under it
  // (its answer) has nothing left to be kept under and is stopped there. A delete sent again
  // after one whose answer was lost tells it too, since the first may have removed the
  // conversation without telling. Set at start-up, before the first request (not synchronised).
  using DeletedFunc =
      std::function<void(const std::string& user_id, const std::string& conversation_id)>;
  void OnDeleted(DeletedFunc fn) { deleted_ = std::move(fn); }
  Result<std::vector<Message>> Messages(const Context& ctx, const std::string& user_id,
                                        const std::string& conversation_id, int limit) const;
  // Stores the trimmed text as a user message; the first message that yields a title names
  // a conversation still titled "Yeni konuşma". The message takes message_id when one is given
  // (so that a repeated call stores it once), else a new id.
  UserMessageResult AddUserMessage(const Context& ctx, const std::string& user_id,
                                   const std::string& conversation_id, std::string_view text,
                                   const std::string& message_id = "") const;
  // The message stored under that id in the conversation; ErrNotFound when there is none. No
  // ownership check: callers Get first.
  Result<Message> GetMessage(const Context& ctx, const std::string& conversation_id,
                             const std::string& message_id) const;
  // Stores the agent's answer. No ownership check: the turn's AddUserMessage made it.
  Result<Message> AddAssistantMessage(const Context& ctx, const std::string& conversation_id,
                                      const AssistantInput& in) const;
  // Settles a user message whose every store failed without saying whether it was written (an
  // acknowledgement lost on the way back): reads it back by message_id and, when it is kept,
  // finishes as AddUserMessage would have, naming the conversation from it. Stored is empty
  // when the message is not kept; Err without Stored when the store could not tell.
  UserMessageResult SettleUserMessage(const Context& ctx, const std::string& user_id,
                                      const std::string& conversation_id, std::string_view text,
                                      const std::string& message_id) const;
  // The same for an answer given with its ID: whether it is kept, or the store's error when
  // the store could not tell.
  Result<bool> SettleAssistantMessage(const Context& ctx, const std::string& conversation_id,
                                      const AssistantInput& in) const;
  Error ResolveToolConfirm(const Context& ctx, const std::string& user_id,
                           const std::string& conversation_id, const std::string& confirm_id,
                           const ToolConfirmResolution& res) const;
  // Stores the trimmed title; a blank one changes nothing. No ownership check: callers Get
  // first.
  Result<bool> SetTitle(const Context& ctx, const std::string& conversation_id,
                        std::string_view title) const;

 private:
  timefmt::Time now() const;
  // Stores the message, kept apart from its conversation's delete.
  Error append(const Context& ctx, const Message& m) const;
  // The probe's message as stored, read back by its id; nothing when the store does not hold
  // it as written (the same id, conversation, role and content).
  Result<std::optional<Message>> readBack(const Context& ctx, const Message& probe) const;
  // The end of storing a user message: the message names a conversation that has no title yet.
  UserMessageResult named(const Context& ctx, const Conversation& conv, Message m) const;

  // What the service chose for a conversation it created.
  struct chosen {
    std::string id;
    std::string session;
    timefmt::Time at;
    friend bool operator==(const chosen&, const chosen&) = default;
  };

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<const timefmt::Clock> clock_;
  DeletedFunc deleted_;
  std::shared_ptr<storage::UnknownCreates<chosen>> unknown_creates_ =
      std::make_shared<storage::UnknownCreates<chosen>>();
  // Messages stored and the deletes of their conversations, kept apart.
  std::shared_ptr<storage::Parents> writes_ = std::make_shared<storage::Parents>();
};

// A service over the repository on the system clock.
std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo);

}  // namespace kuvo::conversation
