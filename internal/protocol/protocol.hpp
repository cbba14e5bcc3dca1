#pragma once

// Frames of the chat WebSocket at /ws. Every text message carries exactly one frame, a JSON
// object: clients send an Inbound envelope, the server answers with Outbound envelopes. The
// records here only hold data; what each side does with a frame belongs to the sender or the
// handler.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::protocol {

// Type of a client-to-server frame.
using ClientType = std::string;

inline constexpr std::string_view kClientPing = "ping";
inline constexpr std::string_view kClientTextMessage = "text.message";
inline constexpr std::string_view kClientConversationCancel = "conversation.cancel";
inline constexpr std::string_view kClientInterrupt = "interrupt";
inline constexpr std::string_view kClientToolConfirmAnswer = "tool.confirm.answer";
inline constexpr std::string_view kClientMemoryAnswer = "memory.answer";
inline constexpr std::string_view kClientNotifyAnswer = "notify.answer";
inline constexpr std::string_view kClientVoiceStart = "voice.start";
inline constexpr std::string_view kClientVoiceAudio = "voice.audio";
inline constexpr std::string_view kClientVoiceStop = "voice.stop";
inline constexpr std::string_view kClientTTSMode = "tts.mode";
inline constexpr std::string_view kClientTTSStop = "tts.stop";

// True for exactly the twelve client frame types (case-sensitive, nothing trimmed).
bool Valid(std::string_view client_type);

// Type of a server-to-client frame.
using ServerType = std::string;

inline constexpr std::string_view kServerPong = "pong";
inline constexpr std::string_view kServerError = "error";
inline constexpr std::string_view kServerConversationState = "conversation.state";
inline constexpr std::string_view kServerAssistantThinking = "assistant.thinking";
inline constexpr std::string_view kServerAssistantTextDelta = "assistant.text.delta";
inline constexpr std::string_view kServerAssistantTextFinal = "assistant.text.final";
inline constexpr std::string_view kServerAssistantInterrupted = "assistant.interrupted";
inline constexpr std::string_view kServerConversationUpdated = "conversation.updated";
inline constexpr std::string_view kServerToolStart = "tool.start";
inline constexpr std::string_view kServerToolProgress = "tool.progress";
inline constexpr std::string_view kServerToolResult = "tool.result";
inline constexpr std::string_view kServerToolConfirm = "tool.confirm";
inline constexpr std::string_view kServerToolConfirmResolved = "tool.confirm.resolved";
inline constexpr std::string_view kServerMemoryQuestion = "memory.question";
inline constexpr std::string_view kServerNotifyReceived = "notify.received";
inline constexpr std::string_view kServerNotifyAnswered = "notify.answered";
inline constexpr std::string_view kServerNotifyUnread = "notify.unread";
inline constexpr std::string_view kServerVoiceDetected = "voice.detected";
inline constexpr std::string_view kServerTTSAudio = "tts.audio";
inline constexpr std::string_view kServerTTSDone = "tts.done";

// State of a conversation as the client shows it.
using State = std::string;

inline constexpr std::string_view kStateThinking = "THINKING";
inline constexpr std::string_view kStateSpeaking = "SPEAKING";
inline constexpr std::string_view kStateIdle = "IDLE";
inline constexpr std::string_view kStateError = "ERROR";
inline constexpr std::string_view kStateInterrupted = "INTERRUPTED";

// Codes of "error" frames.
inline constexpr std::string_view kCodeBadRequest = "bad_request";
inline constexpr std::string_view kCodeUnknownEvent = "unknown_event";
inline constexpr std::string_view kCodeNotImplemented = "not_implemented";
inline constexpr std::string_view kCodeBusy = "busy";
inline constexpr std::string_view kCodeTooLarge = "too_large";
inline constexpr std::string_view kCodePermissionDenied = "permission_denied";
inline constexpr std::string_view kCodeLLMError = "llm_error";
inline constexpr std::string_view kCodeInternal = "internal";

// ---------------------------------------------------------------------------------------------
// Envelopes

// A client frame. The payload stays undecoded until the handler of the type reads it: absent
// when the frame had no "payload" key, a JSON null when the key held null.
struct Inbound {
  ClientType Type;
  std::string ID;
  std::string ConversationID;
  std::optional<nlohmann::json> Payload;
};

// A server frame. Payload is absent only for "pong" and for frames written ahead.
struct Outbound {
  ServerType Type;
  std::string ConversationID;
  std::string ReplyTo;
  timefmt::Time At;
  std::optional<nlohmann::ordered_json> Payload;
  // The frame's wire text when its sender wrote it ahead (TextDeltaFrames): Encode returns it
  // as it is, and the payload is only there (PayloadOf reads it back).
  std::string Encoded;
};

// The payload of a frame; for a frame written ahead, read back from its wire text.
std::optional<nlohmann::ordered_json> PayloadOf(const Outbound& frame);

// The "assistant.text.delta" frames of one reply, written from text prepared once per reply
// instead of through a JSON tree: a frame's bytes are exactly those Encode writes for the
// frame NewOutbound would make with the same payload, reply id and time.
class TextDeltaFrames {
 public:
  TextDeltaFrames(std::string conversation_id, std::string reply_to,
                  std::string_view message_id);
  // The frame carrying one piece of the reply, stamped `at`.
  Outbound Frame(std::string_view delta, timefmt::Time at) const;

 private:
  std::string conversation_id_;
  std::string reply_to_;
  std::string head_;    // from the opening brace to the "at" key
  std::string middle_;  // from the end of the time to the "delta" key
};

// A frame of the given type and conversation stamped with the current UTC time; ReplyTo is left
// empty for callers that answer a client frame to fill in.
Outbound NewOutbound(std::string_view type, std::string conversation_id,
                     std::optional<nlohmann::ordered_json> payload);

// The same without a payload ("pong").
inline Outbound NewOutbound(std::string_view type, std::string conversation_id) {
  return NewOutbound(type, std::move(conversation_id), std::nullopt);
}

// The same with a payload record (anything with a to_json below).
template <class P>
  requires(!std::is_same_v<P, std::nullopt_t> &&
           !std::is_same_v<P, std::optional<nlohmann::ordered_json>>)
Outbound NewOutbound(std::string_view type, std::string conversation_id, const P& payload) {
  return NewOutbound(type, std::move(conversation_id),
                     std::optional<nlohmann::ordered_json>(nlohmann::ordered_json(payload)));
}

// ---------------------------------------------------------------------------------------------
// Payloads of server frames

struct ErrorPayload {
  std::string Code;
  std::string Message;
  bool Retryable = false;
};

struct StatePayload {
  protocol::State State;
};

struct ThinkingPayload {
  std::string MessageID;
};

struct TextDeltaPayload {
  std::string MessageID;
  std::string Delta;
};

struct TextFinalPayload {
  std::string MessageID;
  std::string Content;
  std::string Status;  // "complete", "interrupted" or "error"
  std::string Model;
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t LatencyMs = 0;
};

struct InterruptedPayload {
  std::string MessageID;
  std::string Partial;
  std::string Reason;
};

struct ConversationUpdatedPayload {
  std::string Title;
};

struct ToolStartPayload {
  std::string CallID;
  std::string Name;
  nlohmann::json Input;  // left out when null or an empty object or list
};

struct ToolProgressPayload {
  std::string CallID;
  std::string Step;
  std::int64_t Percent = 0;
};

struct ToolResultPayload {
  std::string CallID;
  std::string Name;
  std::string Status;  // "success" or "error"
  nlohmann::json Output;  // left out when null or an empty object or list
  std::string Error;
  std::int64_t DurationMs = 0;
  std::string UI;
};

// One field of a confirmation form.
struct ToolConfirmField {
  std::string Key;
  std::string Label;
  std::string Value;
  bool Editable = false;
  bool Required = false;
  bool Missing = false;
  std::string Hint;
  std::vector<std::string> Options;
  std::string Type;
};

// A confirmation form. Fields and ToolInput are always written: an absent list and a null
// input come out as JSON null, an empty list as [].
struct ToolConfirmPayload {
  std::string ConfirmID;
  std::string CallID;
  std::string Tool;
  std::string Action;
  std::string Title;
  std::string Message;
  std::optional<std::vector<ToolConfirmField>> Fields;
  std::vector<std::string> MissingFields;
  std::string ConfirmLabel;
  std::string CancelLabel;
  bool Destructive = false;
  nlohmann::json ToolInput;  // an object, or null
};

// The form a tool answers with instead of acting: the object under its output's "confirm",
// which the chat shows in a "tool.confirm" frame. None when the output holds no such object.
std::optional<nlohmann::json> FormOf(const nlohmann::json& output);
// Whether a form asks its reader questions (action "ask") rather than consent to an action.
bool AsksQuestions(const nlohmann::json& form);

struct ToolConfirmResolvedPayload {
  std::string ConfirmID;
  bool Confirmed = false;
  std::string Summary;
  std::string Action;
  std::map<std::string, std::string> Values;
  bool Expired = false;
};

struct MemoryQuestionOption {
  std::string Text;
  bool Confirmed = false;
  bool SaveAsNew = false;
};

struct MemoryQuestionPayload {
  std::string QuestionID;
  std::string Text;
  std::vector<MemoryQuestionOption> Options;
  std::string Previous;
  std::string NewValue;
  std::string TargetID;
  std::string ExpiresAt;  // RFC 3339, whole seconds, UTC
};

struct NotifyOption {
  std::string Text;
};

struct NotifyPayload {
  std::string ID;
  std::string QuestionID;
  std::string Kind;  // "info", "question" or "answer"
  std::string Text;
  std::string FromUserID;
  std::string FromName;
  std::vector<NotifyOption> Options;
  std::string ExpiresAt;  // RFC 3339, whole seconds, UTC; left out when empty
  bool Pending = false;
  std::string At;  // RFC 3339, whole seconds, UTC
};

struct NotifyAnswerPayload {
  std::string QuestionID;
  std::string Question;
  std::string Answer;
  std::string FromUserID;
  std::string FromName;
  std::string At;  // RFC 3339, whole seconds, UTC
};

struct NotifyUnreadPayload {
  std::int64_t Unread = 0;
  std::int64_t Pending = 0;
};

struct VoiceDetectedPayload {
  std::string ConversationID;
  std::string Text;
  std::int64_t DurationMs = 0;
  bool Sent = false;
};

struct TTSAudioPayload {
  std::string ConversationID;
  std::string MessageID;
  std::int64_t Index = 0;
  std::string Mime;
  std::string Data;  // standard base64 with padding
};

struct TTSDonePayload {
  std::string ConversationID;
  std::string MessageID;
  std::int64_t Sentences = 0;
  std::int64_t Bytes = 0;
  std::int64_t DurationMs = 0;
  bool Stopped = false;
};

// ---------------------------------------------------------------------------------------------
// Payloads of client frames ("ping" and "tts.stop" carry none)

struct TextMessagePayload {
  std::string Text;
  std::string Model;
};

// Payload of "conversation.cancel" and "interrupt".
struct CancelPayload {
  std::string Reason;
};

struct ToolConfirmAnswerPayload {
  std::string ConfirmID;
  bool Confirmed = false;
  std::map<std::string, std::string> Values;
  bool Cancelled = false;
};

struct MemoryAnswerPayload {
  std::string QuestionID;
  bool Confirmed = false;
  bool SaveAsNew = false;
};

struct NotifyAnswerInput {
  std::string QuestionID;
  std::string Answer;
};

struct VoiceStartPayload {
  std::string ConversationID;
  std::string Mime;
};

struct VoiceAudioPayload {
  std::string ConversationID;
  std::string Data;  // standard base64
};

struct VoiceStopPayload {
  std::string ConversationID;
};

struct TTSModePayload {
  std::string ConversationID;
  bool Enabled = false;
};

// ---------------------------------------------------------------------------------------------
// JSON form. Members come in declaration order; fields that may be left out are left out when
// they are empty. Found by nlohmann through argument-dependent lookup, so `ordered_json j = p`
// works for every record.

void to_json(nlohmann::ordered_json& j, const Inbound& v);
void to_json(nlohmann::ordered_json& j, const Outbound& v);
void to_json(nlohmann::ordered_json& j, const ErrorPayload& v);
void to_json(nlohmann::ordered_json& j, const StatePayload& v);
void to_json(nlohmann::ordered_json& j, const ThinkingPayload& v);
void to_json(nlohmann::ordered_json& j, const TextDeltaPayload& v);
void to_json(nlohmann::ordered_json& j, const TextFinalPayload& v);
void to_json(nlohmann::ordered_json& j, const InterruptedPayload& v);
void to_json(nlohmann::ordered_json& j, const ConversationUpdatedPayload& v);
void to_json(nlohmann::ordered_json& j, const ToolStartPayload& v);
void to_json(nlohmann::ordered_json& j, const ToolProgressPayload& v);
void to_json(nlohmann::ordered_json& j, const ToolResultPayload& v);
void to_json(nlohmann::ordered_json& j, const ToolConfirmField& v);
void to_json(nlohmann::ordered_json& j, const ToolConfirmPayload& v);
void to_json(nlohmann::ordered_json& j, const ToolConfirmResolvedPayload& v);
void to_json(nlohmann::ordered_json& j, const MemoryQuestionOption& v);
void to_json(nlohmann::ordered_json& j, const MemoryQuestionPayload& v);
void to_json(nlohmann::ordered_json& j, const NotifyOption& v);
void to_json(nlohmann::ordered_json& j, const NotifyPayload& v);
void to_json(nlohmann::ordered_json& j, const NotifyAnswerPayload& v);
void to_json(nlohmann::ordered_json& j, const NotifyUnreadPayload& v);
void to_json(nlohmann::ordered_json& j, const VoiceDetectedPayload& v);
void to_json(nlohmann::ordered_json& j, const TTSAudioPayload& v);
void to_json(nlohmann::ordered_json& j, const TTSDonePayload& v);
void to_json(nlohmann::ordered_json& j, const TextMessagePayload& v);
void to_json(nlohmann::ordered_json& j, const CancelPayload& v);
void to_json(nlohmann::ordered_json& j, const ToolConfirmAnswerPayload& v);
void to_json(nlohmann::ordered_json& j, const MemoryAnswerPayload& v);
void to_json(nlohmann::ordered_json& j, const NotifyAnswerInput& v);
void to_json(nlohmann::ordered_json& j, const VoiceStartPayload& v);
void to_json(nlohmann::ordered_json& j, const VoiceAudioPayload& v);
void to_json(nlohmann::ordered_json& j, const VoiceStopPayload& v);
void to_json(nlohmann::ordered_json& j, const TTSModePayload& v);

// The text of one frame, ready for a WebSocket text message.
std::string Encode(const Outbound& frame);
std::string Encode(const Inbound& frame);

// ---------------------------------------------------------------------------------------------
// Reading client frames. Field names match without regard to letter case, unknown keys are
// ignored, a null leaves a field empty, and a value of the wrong JSON type fails the decode.

// Returned when a handler asks for the payload of a frame that carried none.
inline const Error ErrNoPayload = errors::New("protocol: payload yok");

// Decodes one text message into an envelope. Anything but a JSON object (or null) fails.
Result<Inbound> DecodeInbound(std::string_view text);

// Decoders of the client payloads. A JSON null gives the empty record, as it would for an empty
// object; any other value that is not an object fails.
Error FromJSON(const nlohmann::json& j, TextMessagePayload& out);
Error FromJSON(const nlohmann::json& j, CancelPayload& out);
Error FromJSON(const nlohmann::json& j, ToolConfirmAnswerPayload& out);
Error FromJSON(const nlohmann::json& j, MemoryAnswerPayload& out);
Error FromJSON(const nlohmann::json& j, NotifyAnswerInput& out);
Error FromJSON(const nlohmann::json& j, VoiceStartPayload& out);
Error FromJSON(const nlohmann::json& j, VoiceAudioPayload& out);
Error FromJSON(const nlohmann::json& j, VoiceStopPayload& out);
Error FromJSON(const nlohmann::json& j, TTSModePayload& out);

// The payload of a client frame decoded as P; ErrNoPayload when the frame carried none.
template <class P>
Result<P> DecodePayload(const Inbound& frame) {
  if (!frame.Payload) return Fail(ErrNoPayload);
  P out{};
  if (Error err = FromJSON(*frame.Payload, out)) return Fail(err);
  return out;
}

// The same for a payload whose fields are all optional ("voice.start", "voice.stop"): a frame
// that carried none reads as the empty record, as one with an empty object does.
template <class P>
Result<P> DecodeOptionalPayload(const Inbound& frame) {
  if (!frame.Payload) return P{};
  return DecodePayload<P>(frame);
}

}  // namespace kuvo::protocol
