#pragma once

// Confirmation forms held by the agent. A tool that would change data first answers with a
// form; when the confirmation mode wants the user to see it, the agent keeps the form here under
// a new confirm id until the user answers. An answer settles the form at most once; its outcome
// is noted until the stored reply message carries the form's record.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/conversation/conversation.hpp"
#include "internal/protocol/protocol.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::agent {

// How long a held form can be answered (exactly this long still counts).
inline constexpr std::chrono::minutes kConfirmLifetime{30};

// No form is held under the id for the one who answers: never held, settled already, gone
// stale, or held for another user or conversation.
inline const Error ErrConfirmNotFound =
    errors::New("agent: onay formu bulunamadi (suresi dolmus olabilir)");
// The form was held for the one who answers but its lifetime had passed; it is removed. Reads
// as ErrConfirmNotFound and is found by errors::Is with either.
inline const Error ErrConfirmExpired =
    errors::WithCause("agent: onay formu bulunamadi (suresi dolmus olabilir)", ErrConfirmNotFound);

// A held form.
struct pendingForm {
  protocol::ToolConfirmPayload payload;  // as sent to the client, with its confirm id
  nlohmann::json toolInput;              // the form's "payload": the input of the later run
  std::string toolName;
  std::string callID;
  nlohmann::json seal;  // what the form showed, as the tool sealed it; handed back on accept
  timefmt::Time createdAt;
  // Who may answer it: the user and conversation of the turn that showed it.
  std::string userID;
  std::string conversationID;
};

// The outcome of a settled form, kept until the stored record carries it.
struct earlyResolution {
  conversation::ToolConfirmResolution res;
  timefmt::Time at;
  std::string userID;
  std::string conversationID;
};

// The agent's held forms and early outcomes, safe for concurrent use. The lock is held only for
// the map work of each call.
class PendingConfirm {
 public:
  // Holds the form for the user and conversation and returns its confirm id (the payload's own
  // when it has one, else a new "cfm" id). Forms past their lifetime and old notes are dropped
  // on the way, so the table does not grow with forms nobody answers.
  std::string Add(const nlohmann::json& tool_input, protocol::ToolConfirmPayload payload,
                  std::string user_id, std::string conversation_id, timefmt::Time now,
                  nlohmann::json seal = nullptr);
  // A copy of the held payload under exactly this id.
  std::optional<protocol::ToolConfirmPayload> Payload(const std::string& confirm_id) const;
  // Removes and returns the form held under the trimmed id for this user and conversation.
  // ErrConfirmNotFound when there is none or it is held for someone else (it then stays held);
  // ErrConfirmExpired when its lifetime had passed (it is removed all the same).
  Result<pendingForm> Take(std::string_view confirm_id, std::string_view user_id,
                           std::string_view conversation_id, timefmt::Time now);
  // Keeps the outcome of a settled form; an earlier note under the id is kept instead.
  void NoteResolved(const std::string& confirm_id, earlyResolution note);
  std::optional<earlyResolution> TakeResolved(const std::string& confirm_id);
  std::size_t Len() const;

 private:
  void sweep(timefmt::Time now);

  mutable std::mutex mu_;
  std::map<std::string, pendingForm, std::less<>> by_id_;
  std::map<std::string, earlyResolution, std::less<>> early_;
};

// Answered values under these keys replace members of the held tool input itself; the rest go
// into its "data" object.
bool isTopLevelArg(std::string_view key);

// The "tool.confirm" payload for a form (no confirm id yet).
protocol::ToolConfirmPayload confirmPayload(const std::string& call_id, const std::string& tool,
                                            const nlohmann::json& form);

// The record stored on the reply message for a held form: state "pending", shown at `now`.
conversation::ToolConfirm toolConfirmRecord(timefmt::Time now,
                                            const protocol::ToolConfirmPayload& payload);

// Writes the answered values of editable fields into the tool input.
void applyConfirmValues(nlohmann::json& tool_input,
                        const std::vector<protocol::ToolConfirmField>& fields,
                        const std::map<std::string, std::string>& values);

// The answers of an information form, one per field, cleaned by the field's type.
std::map<std::string, std::string> askValues(const std::vector<protocol::ToolConfirmField>& fields,
                                             const std::map<std::string, std::string>& values);

// One sentence on what a confirmed run did.
std::string confirmSummary(const nlohmann::json& output);

}  // namespace kuvo::agent
