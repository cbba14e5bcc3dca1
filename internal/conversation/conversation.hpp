#pragma once

// Chat conversations of each user and the messages stored in them: the records, the storage
// contract and the JSON form in which the API returns them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::conversation {

// Author of a stored message. System messages are never stored.
using Role = std::string;
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";

using MessageStatus = std::string;
inline constexpr std::string_view kStatusComplete = "complete";
inline constexpr std::string_view kStatusInterrupted = "interrupted";
inline constexpr std::string_view kStatusError = "error";

// States of a confirmation form: pending until resolved exactly once.
inline constexpr std::string_view kConfirmPending = "pending";
inline constexpr std::string_view kConfirmAnswered = "answered";
inline constexpr std::string_view kConfirmCancelled = "cancelled";
inline constexpr std::string_view kConfirmExpired = "expired";

// The title of a conversation that has not been named yet.
inline constexpr std::string_view kDefaultTitle = "Yeni konuşma";

// The conversation does not exist or belongs to someone else, or no pending form has that id.
inline const Error ErrNotFound = errors::New("conversation: bulunamadı");
// A store's answer to a conversation under an id it holds already, whoever's it is.
inline const Error ErrDuplicateID = errors::New("conversation: bu kimlik zaten var");
// A user message that is empty after trimming.
inline const Error ErrEmptyMessage = errors::New("conversation: mesaj boş");

// One tool call made during a turn.
struct ToolRun {
  std::string CallID{};
  std::string Name{};
  std::string Status{};  // "success" or "error"
  std::string Error{};
  std::int64_t DurationMs = 0;
  nlohmann::json Input{};   // object of the call's arguments; null or {} when none
  nlohmann::json Output{};  // object of the tool's result; null or {} when none
  std::string UI{};
};

// One field of a confirmation form.
struct ToolConfirmField {
  std::string Key{};
  std::string Label{};
  std::string Value{};
  bool Editable = false;
  bool Required = false;
  bool Missing = false;
  std::string Hint{};
  std::vector<std::string> Options{};
  std::string Type{};
};

// One confirmation form shown to the user.
struct ToolConfirm {
  std::string ConfirmID{};
  std::string CallID{};
  std::string Tool{};
  std::string Action{};
  std::string Title{};
  std::string Message{};
  std::vector<ToolConfirmField> Fields{};
  std::vector<std::string> MissingFields{};
  std::string ConfirmLabel{};
  std::string CancelLabel{};
  bool Destructive = false;
  std::string State{};
  std::string Summary{};
  std::map<std::string, std::string> Values{};
  timefmt::Time CreatedAt{};
  std::optional<timefmt::Time> ResolvedAt{};
};

// The outcome written onto a pending form.
struct ToolConfirmResolution {
  std::string State{};
  std::string Summary{};
  std::map<std::string, std::string> Values{};  // kept from the form when empty
};

// One stored chat message.
struct Message {
  std::string ID{};
  std::string ConversationID{};
  conversation::Role Role{};
  std::string Content{};
  MessageStatus Status{};
  std::string Model{};
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t LatencyMs = 0;
  std::vector<ToolRun> ToolRuns{};
  std::vector<ToolConfirm> ToolConfirms{};
  timefmt::Time CreatedAt{};
};

// One chat. The working-context fields are carried as stored; nothing here sets or reads them.
struct Conversation {
  std::string ID{};
  std::string UserID{};
  std::string SessionID{};
  std::string Title{};
  nlohmann::json ActiveContext{};  // object; omitted from JSON when null or empty
  std::string ActiveSkill{};
  std::string ActiveTool{};
  std::string CurrentDocument{};
  std::string SelectedObject{};
  nlohmann::json WorkingMemory{};  // object; omitted from JSON when null or empty
  std::map<std::string, std::string> Metadata{};
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};
  std::vector<Message> Messages{};  // never stored nor returned by a store
};

// What the agent hands over to store its answer.
struct AssistantInput {
  std::string ID{};      // empty: the service makes one
  std::string Content{};
  MessageStatus Status{};  // empty: "complete"
  std::string Model{};
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t LatencyMs = 0;
  std::vector<ToolRun> ToolRuns{};
  std::vector<ToolConfirm> ToolConfirms{};
};

// JSON forms, keys in field order, empty optional members left out, times in RFC 3339.
void to_json(nlohmann::ordered_json& j, const ToolRun& v);
void to_json(nlohmann::ordered_json& j, const ToolConfirmField& v);
void to_json(nlohmann::ordered_json& j, const ToolConfirm& v);
void to_json(nlohmann::ordered_json& j, const Message& v);
void to_json(nlohmann::ordered_json& j, const Conversation& v);

// Storage of conversations and messages. Records go in and come out as copies. A missing
// conversation is ErrNotFound; other store failures pass through and are never ErrNotFound.
class Repository {
 public:
  virtual ~Repository() = default;

  // Stores the conversation under its ID, without its Messages; ErrDuplicateID (in the chain)
  // when the id is taken, by any user.
  virtual Error CreateConversation(const Context& ctx, const Conversation& c) = 0;
  // The stored conversation with Messages empty.
  virtual Result<Conversation> GetConversation(const Context& ctx, const std::string& id) = 0;
  // The user's conversations, newest UpdatedAt first; offset below 0 counts as 0, a limit of
  // 0 or less means no cap.
  virtual Result<std::vector<Conversation>> ListConversations(const Context& ctx,
                                                              const std::string& user_id,
                                                              int limit, int offset) = 0;
  // Sets the title as given and UpdatedAt to now.
  virtual Error UpdateTitle(const Context& ctx, const std::string& id,
                            const std::string& title) = 0;
  // Removes the conversation and all its messages: the messages first, so that a delete cut
  // between the two leaves the conversation to delete again, never messages without it.
  // ErrNotFound, and no message touched, when there is no such conversation.
  virtual Error DeleteConversation(const Context& ctx, const std::string& id) = 0;
  // Removes the messages stored under a conversation that is gone, as a delete that took the
  // conversation first (as deletes once did) left them when cut between its writes; how many.
  // A store whose delete takes both at once never leaves any.
  virtual Result<std::int64_t> DeleteLeftMessages(const Context&, const std::string&) {
    return 0;
  }
  // Appends the message to its conversation and sets the conversation's UpdatedAt to now. The
  // same message (id, conversation, role and content) already stored is no error and is not
  // stored twice: a write repeated because the reply to the first one was lost.
  virtual Error AppendMessage(const Context& ctx, const Message& m) = 0;
  // Messages oldest first; with 0 < limit < count only the last `limit` of them.
  virtual Result<std::vector<Message>> Messages(const Context& ctx, const std::string& id,
                                                int limit) = 0;
  // The message stored under that id in the conversation; ErrNotFound when there is none. It
  // tells whether a write whose every acknowledgement was lost reached the store.
  virtual Result<Message> GetMessage(const Context& ctx, const std::string& conversation_id,
                                     const std::string& message_id) = 0;
  // Resolves the first pending form with that id, in message order.
  virtual Error ResolveToolConfirm(const Context& ctx, const std::string& conversation_id,
                                   const std::string& confirm_id,
                                   const ToolConfirmResolution& res) = 0;
};

// Whether two records are one message: the same id, conversation, role and content. A write
// repeated after its acknowledgement was lost meets its own message this way.
bool SameMessage(const Message& a, const Message& b);

// The automatic title for a first message: its first non-empty line with white space runs
// collapsed, cut to 48 characters plus "…" when longer; empty when every line is blank.
std::string TitleFrom(std::string_view text);

}  // namespace kuvo::conversation
