/*
 * Turns the frames exchanged with a client into JSON text and back. On the way out a record
 * becomes ordered JSON through its to_json overload, NewOutbound puts it in a stamped envelope and
 * Encode writes the text; for streamed text TextDeltaFrames writes the finished text itself and
 * Encode passes it on. On the way in DecodeInbound reads the envelope and leaves the payload as
 * raw JSON, which the FromJSON overload of the expected record reads in a second step. Checking
 * the frame's type is a separate call, Valid. Key order and left-out members are part of the
 * output, so the hand-written frames have to stay in step with the to_json overloads.
 */
#include "internal/protocol/protocol.hpp"

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/json/json.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::protocol {

namespace {

using OJ = nlohmann::ordered_json;

// A client type missing here is rejected by Valid. The size has to be kept equal to the number of
// names: too many do not compile, but too few leave empty entries at the end, and Valid would then
// accept an empty type.
constexpr std::array<std::string_view, 12> kClientTypes = {
    kClientPing,         kClientTextMessage,       kClientConversationCancel,
    kClientInterrupt,    kClientToolConfirmAnswer, kClientMemoryAnswer,
    kClientNotifyAnswer, kClientVoiceStart,        kClientVoiceAudio,
    kClientVoiceStop,    kClientTTSMode,           kClientTTSStop,
};

// Members that are left out when empty.
void putText(OJ& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Zero is left out, so a reader cannot tell it from a value that was not given. Numbers for which
// zero says something, such as a percentage or a count of unread items, are assigned directly
// instead.
void putInt(OJ& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
// Writes the key only for true; a reader has to take a missing key as false.
void putBool(OJ& j, const char* key, bool v) {
  if (v) j[key] = true;
}
// The elements may be records: their own to_json is found through their namespace when the
// template is instantiated, as for the options of a question.
template <class T>
void putList(OJ& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}
// std::map iterates in key order, so the members come out sorted by key, not in the order they
// were put in.
void putMap(OJ& j, const char* key, const std::map<std::string, std::string>& v) {
  if (!v.empty()) j[key] = v;
}
// A free-form value: left out when absent (null) or an empty object or list. The value keeps its
// sorted key order through the conversion.
void putAny(OJ& j, const char* key, const nlohmann::json& v) {
  if (v.is_null()) return;
  // Only empty containers are dropped. The values false, 0 and "" are results in their own right
  // and are written.
  if ((v.is_object() || v.is_array()) && v.empty()) return;
  j[key] = OJ(v);
}

// An object with its members in the order the record declares them, even when none is written.
OJ object() { return OJ::object(); }

// The error of a value that is neither an object nor null where a record was expected.
Error notAnObject(const nlohmann::json& j, std::string_view record) {
  std::string msg = "json: cannot unmarshal ";
  msg.append(json::KindName(j)).append(" into value of type protocol.").append(record);
  return errors::New(std::move(msg));
}

// The shape check every client payload shares: a null reads as the empty record.
Error expectObject(const nlohmann::json& j, std::string_view record) {
  // An empty Error means success, and callers test the result with if. Since null passes as well,
  // they have to handle it themselves before they read any member.
  if (j.is_null() || j.is_object()) return {};
  return notAnObject(j, record);
}

}  // namespace

// Finds the confirmation form in a tool's output, under "confirm". Any other shape, be it an
// output that is no object, a missing key or a value that is no object, gives nullopt and not an
// error.
std::optional<nlohmann::json> FormOf(const nlohmann::json& output) {
  if (!output.is_object()) return std::nullopt;
  auto it = output.find("confirm");
  if (it == output.end()) return std::nullopt;
  // Values here are already plain JSON, so only an object can be a form.
  if (!it->is_object()) return std::nullopt;
  // Returns a copy, so the form does not depend on the output it was found in.
  return *it;
}

bool AsksQuestions(const nlohmann::json& form) {
  if (!form.is_object()) return false;
  auto it = form.find("action");
  // The order of the tests matters: get_ref throws when the value is not a string, so the type is
  // checked first. A missing or differently typed action counts as "no".
  return it != form.end() && it->is_string() && it->get_ref<const std::string&>() == "ask";
}

// Compares the whole name, case included. DecodeInbound does not call this, so a decoded frame can
// still carry an unknown type.
bool Valid(std::string_view client_type) {
  for (std::string_view t : kClientTypes) {
    if (t == client_type) return true;
  }
  return false;
}

// Stamps the frame with the current time at the call, not when it is encoded. ReplyTo and Encoded
// are not set here; a frame that answers a request needs its ReplyTo filled in before Encode.
Outbound NewOutbound(std::string_view type, std::string conversation_id,
                     std::optional<nlohmann::ordered_json> payload) {
  Outbound out;
  out.Type = std::string(type);
  out.ConversationID = std::move(conversation_id);
  out.At = std::chrono::system_clock::now();
  out.Payload = std::move(payload);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Envelopes

void to_json(OJ& j, const Inbound& v) {
  j = object();
  j["type"] = v.Type;
  putText(j, "id", v.ID);
  putText(j, "conversationId", v.ConversationID);
  // A payload holding JSON null is still written, so the difference that DecodeInbound keeps
  // between a null payload and none survives a round trip.
  if (v.Payload) j["payload"] = OJ(*v.Payload);
}

void to_json(OJ& j, const Outbound& v) {
  j = object();
  j["type"] = v.Type;
  putText(j, "conversationId", v.ConversationID);
  putText(j, "replyTo", v.ReplyTo);
  j["at"] = timefmt::FormatRFC3339Nano(v.At);
  // Here null and absent come to the same: the key is left out. An empty object is not null and
  // does get written.
  if (v.Payload && !v.Payload->is_null()) j["payload"] = *v.Payload;
}

std::string Encode(const Outbound& frame) {
  // A frame that carries its text is sent as it stands. Changing its other fields afterwards has
  // no effect on what goes out.
  if (!frame.Encoded.empty()) return frame.Encoded;
  return json::Encode(OJ(frame));
}

// Gives the payload of either kind of frame. Frames of TextDeltaFrames have only their text, so it
// is parsed again at each call; a text that does not parse, is no object or has no payload gives
// nullopt.
std::optional<OJ> PayloadOf(const Outbound& frame) {
  if (frame.Payload || frame.Encoded.empty()) return frame.Payload;
  auto parsed = json::ParseOrdered(frame.Encoded);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("payload");
  if (it == parsed->end()) return std::nullopt;
  // The parsed document is local and about to go away, so its payload can be moved out and not
  // copied.
  return std::move(*it);
}

// The keys and their order are those of to_json of Outbound and TextDeltaPayload; the strings
// go through the encoder's own escaper.
TextDeltaFrames::TextDeltaFrames(std::string conversation_id, std::string reply_to,
                                 std::string_view message_id)
    : conversation_id_(std::move(conversation_id)), reply_to_(std::move(reply_to)) {
  // Everything that stays the same for one message is escaped once here: head_ runs up to the time
  // stamp, middle_ from after it to the delta. Together they give {"type":…,"at": then the stamp,
  // then ,"payload":{"messageId":…,"delta": and the delta.
  head_ = "{\"type\":";
  json::AppendString(head_, kServerAssistantTextDelta);
  // Tests the member, since the parameter has been moved from by now. Leaving out the key when
  // empty matches putText in to_json of Outbound, and the same goes for replyTo below.
  if (!conversation_id_.empty()) {
    head_ += ",\"conversationId\":";
    json::AppendString(head_, conversation_id_);
  }
  if (!reply_to_.empty()) {
    head_ += ",\"replyTo\":";
    json::AppendString(head_, reply_to_);
  }
  head_ += ",\"at\":";
  middle_ = ",\"payload\":{\"messageId\":";
  // The id is copied in escaped form, so the view passed to the constructor need not live longer
  // than the call.
  json::AppendString(middle_, message_id);
  middle_ += ",\"delta\":";
}

// Makes one complete frame per delta from the two prepared pieces. The plain fields are filled in
// for code that looks at the frame, but Payload stays unset, so the payload is reached through
// PayloadOf.
Outbound TextDeltaFrames::Frame(std::string_view delta, timefmt::Time at) const {
  Outbound out;
  out.Type = std::string(kServerAssistantTextDelta);
  out.ConversationID = conversation_id_;
  out.ReplyTo = reply_to_;
  out.At = at;
  const std::string stamp = timefmt::FormatRFC3339Nano(at);
  // Writes straight into the frame's own string. Of the 16 spare bytes, four go to the quotes
  // around stamp and delta and two to the closing braces, which leaves ten for escapes; a delta
  // that needs more only makes the string grow.
  std::string& w = out.Encoded;
  // Quotes and the closing braces, plus room for a few escapes.
  w.reserve(head_.size() + stamp.size() + middle_.size() + delta.size() + 16);
  w += head_;
  json::AppendString(w, stamp);
  w += middle_;
  json::AppendString(w, delta);
  // The first brace closes the payload, the second the envelope.
  w += "}}";
  return out;
}
std::string Encode(const Inbound& frame) { return json::Encode(OJ(frame)); }

// ---------------------------------------------------------------------------------------------
// Server payloads

void to_json(OJ& j, const ErrorPayload& v) {
  j = object();
  j["code"] = v.Code;
  j["message"] = v.Message;
  // Written only when true, so an error without this key is one that is not marked for another
  // try.
  putBool(j, "retryable", v.Retryable);
}

void to_json(OJ& j, const StatePayload& v) {
  j = object();
  j["state"] = v.State;
}

void to_json(OJ& j, const ThinkingPayload& v) {
  j = object();
  j["messageId"] = v.MessageID;
}

// TextDeltaFrames spells out these two keys in the same order by hand; a change here has to be
// made there too.
void to_json(OJ& j, const TextDeltaPayload& v) {
  j = object();
  j["messageId"] = v.MessageID;
  j["delta"] = v.Delta;
}

// Content is written even when empty, while the model, the token counts and the latency appear
// only when they are known, that is, not empty or zero.
void to_json(OJ& j, const TextFinalPayload& v) {
  j = object();
  j["messageId"] = v.MessageID;
  j["content"] = v.Content;
  j["status"] = v.Status;
  putText(j, "model", v.Model);
  putInt(j, "promptTokens", v.PromptTokens);
  putInt(j, "completionTokens", v.CompletionTokens);
  putInt(j, "latencyMs", v.LatencyMs);
}

// All three members can be missing, and the result is then {}. Starting from object() matters
// here: a null would make to_json of Outbound drop the payload key.
void to_json(OJ& j, const InterruptedPayload& v) {
  j = object();
  putText(j, "messageId", v.MessageID);
  putText(j, "partial", v.Partial);
  putText(j, "reason", v.Reason);
}

void to_json(OJ& j, const ConversationUpdatedPayload& v) {
  j = object();
  j["title"] = v.Title;
}

// A call without arguments has no input key at all, whether its input is null or an empty object.
void to_json(OJ& j, const ToolStartPayload& v) {
  j = object();
  j["callId"] = v.CallID;
  j["name"] = v.Name;
  putAny(j, "input", v.Input);
}

void to_json(OJ& j, const ToolProgressPayload& v) {
  j = object();
  j["callId"] = v.CallID;
  putText(j, "step", v.Step);
  // Assigned directly, because 0 percent is a real state that putInt would leave out.
  j["percent"] = v.Percent;
}

// The output is dropped only when null or an empty container, so a tool that returns false or 0
// still shows its result. A duration of 0 is written as well.
void to_json(OJ& j, const ToolResultPayload& v) {
  j = object();
  j["callId"] = v.CallID;
  j["name"] = v.Name;
  j["status"] = v.Status;
  putAny(j, "output", v.Output);
  putText(j, "error", v.Error);
  j["durationMs"] = v.DurationMs;
  putText(j, "ui", v.UI);
}

// The three flags are written for false too, unlike members that go through putBool, so a reader
// finds them on each field.
void to_json(OJ& j, const ToolConfirmField& v) {
  j = object();
  j["key"] = v.Key;
  j["label"] = v.Label;
  j["value"] = v.Value;
  j["editable"] = v.Editable;
  j["required"] = v.Required;
  j["missing"] = v.Missing;
  putText(j, "hint", v.Hint);
  putList(j, "options", v.Options);
  putText(j, "type", v.Type);
}

void to_json(OJ& j, const ToolConfirmPayload& v) {
  j = object();
  j["confirmId"] = v.ConfirmID;
  j["callId"] = v.CallID;
  j["tool"] = v.Tool;
  j["action"] = v.Action;
  j["title"] = v.Title;
  putText(j, "message", v.Message);
  // Keeps two cases apart: no list gives "fields": null, an empty list gives "fields": []. The key
  // is present in both, unlike missingFields below, which disappears when empty.
  if (v.Fields) {
    OJ list = OJ::array();
    for (const ToolConfirmField& f : *v.Fields) list.push_back(OJ(f));
    j["fields"] = std::move(list);
  } else {
    j["fields"] = nullptr;
  }
  putList(j, "missingFields", v.MissingFields);
  j["confirmLabel"] = v.ConfirmLabel;
  j["cancelLabel"] = v.CancelLabel;
  j["destructive"] = v.Destructive;
  // Written whatever it holds, null and {} included, whereas the input of a started call is left
  // out when empty.
  j["toolInput"] = OJ(v.ToolInput);
}

// Values edited in the form appear only if there are some, and expired only when true.
void to_json(OJ& j, const ToolConfirmResolvedPayload& v) {
  j = object();
  j["confirmId"] = v.ConfirmID;
  j["confirmed"] = v.Confirmed;
  putText(j, "summary", v.Summary);
  putText(j, "action", v.Action);
  putMap(j, "values", v.Values);
  putBool(j, "expired", v.Expired);
}

void to_json(OJ& j, const MemoryQuestionOption& v) {
  j = object();
  j["text"] = v.Text;
  j["confirmed"] = v.Confirmed;
  putBool(j, "saveAsNew", v.SaveAsNew);
}

// The expiry is a fixed member here but an optional one in NotifyPayload, so the two question
// records cannot be read by the same rule.
void to_json(OJ& j, const MemoryQuestionPayload& v) {
  j = object();
  j["questionId"] = v.QuestionID;
  j["text"] = v.Text;
  putList(j, "options", v.Options);
  putText(j, "previous", v.Previous);
  j["newValue"] = v.NewValue;
  j["targetId"] = v.TargetID;
  j["expiresAt"] = v.ExpiresAt;
}

void to_json(OJ& j, const NotifyOption& v) {
  j = object();
  j["text"] = v.Text;
}

// A plain notice and a question share this record: questionId, options and expiresAt are left out
// when empty, while pending is written either way.
void to_json(OJ& j, const NotifyPayload& v) {
  j = object();
  j["id"] = v.ID;
  putText(j, "questionId", v.QuestionID);
  j["kind"] = v.Kind;
  j["text"] = v.Text;
  j["fromUserId"] = v.FromUserID;
  j["fromName"] = v.FromName;
  putList(j, "options", v.Options);
  putText(j, "expiresAt", v.ExpiresAt);
  j["pending"] = v.Pending;
  j["at"] = v.At;
}

void to_json(OJ& j, const NotifyAnswerPayload& v) {
  j = object();
  j["questionId"] = v.QuestionID;
  j["question"] = v.Question;
  j["answer"] = v.Answer;
  j["fromUserId"] = v.FromUserID;
  j["fromName"] = v.FromName;
  j["at"] = v.At;
}

// Both counts are written at zero too. With putInt, a count that falls to zero would vanish from
// the frame.
void to_json(OJ& j, const NotifyUnreadPayload& v) {
  j = object();
  j["unread"] = v.Unread;
  j["pending"] = v.Pending;
}

// Text is left out when empty, but the duration and the sent flag are present even then, so a
// recording without text still gives a full record.
void to_json(OJ& j, const VoiceDetectedPayload& v) {
  j = object();
  j["conversationId"] = v.ConversationID;
  putText(j, "text", v.Text);
  j["durationMs"] = v.DurationMs;
  j["sent"] = v.Sent;
}

void to_json(OJ& j, const TTSAudioPayload& v) {
  j = object();
  j["conversationId"] = v.ConversationID;
  putText(j, "messageId", v.MessageID);
  // Index 0 has to be written, which is why this does not use putInt.
  j["index"] = v.Index;
  j["mime"] = v.Mime;
  j["data"] = v.Data;
}

// The totals are written even when zero; stopped shows up only when true.
void to_json(OJ& j, const TTSDonePayload& v) {
  j = object();
  j["conversationId"] = v.ConversationID;
  putText(j, "messageId", v.MessageID);
  j["sentences"] = v.Sentences;
  j["bytes"] = v.Bytes;
  j["durationMs"] = v.DurationMs;
  putBool(j, "stopped", v.Stopped);
}

// ---------------------------------------------------------------------------------------------
// Client payloads

void to_json(OJ& j, const TextMessagePayload& v) {
  // The to_json overloads of client payloads use the same keys as the FromJSON overloads at the
  // end of the file. A key renamed in one has to be renamed in the other, or the record no longer
  // survives a round trip.
  j = object();
  j["text"] = v.Text;
  putText(j, "model", v.Model);
}

// Without a reason this gives {}, which FromJSON takes as a valid object.
void to_json(OJ& j, const CancelPayload& v) {
  j = object();
  putText(j, "reason", v.Reason);
}

// Confirmed is written in both states, cancelled only when true.
void to_json(OJ& j, const ToolConfirmAnswerPayload& v) {
  j = object();
  j["confirmId"] = v.ConfirmID;
  j["confirmed"] = v.Confirmed;
  putMap(j, "values", v.Values);
  putBool(j, "cancelled", v.Cancelled);
}

void to_json(OJ& j, const MemoryAnswerPayload& v) {
  j = object();
  j["questionId"] = v.QuestionID;
  j["confirmed"] = v.Confirmed;
  putBool(j, "saveAsNew", v.SaveAsNew);
}

void to_json(OJ& j, const NotifyAnswerInput& v) {
  j = object();
  j["questionId"] = v.QuestionID;
  j["answer"] = v.Answer;
}

void to_json(OJ& j, const VoiceStartPayload& v) {
  j = object();
  j["conversationId"] = v.ConversationID;
  putText(j, "mime", v.Mime);
}

void to_json(OJ& j, const VoiceAudioPayload& v) {
  j = object();
  j["conversationId"] = v.ConversationID;
  j["data"] = v.Data;
}

void to_json(OJ& j, const VoiceStopPayload& v) {
  j = object();
  j["conversationId"] = v.ConversationID;
}

void to_json(OJ& j, const TTSModePayload& v) {
  j = object();
  j["conversationId"] = v.ConversationID;
  j["enabled"] = v.Enabled;
}

// ---------------------------------------------------------------------------------------------
// Decoding

Result<Inbound> DecodeInbound(std::string_view text) {
  // A message is parsed whole on a network thread: what it may make is bounded as a request
  // body's is.
  Result<nlohmann::json> parsed = json::Parse(text, {.max_values = limits::kParsedValues});
  // A text that is not valid JSON or goes over the limit on values ends here, with the parser's
  // error handed on unchanged.
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& j = *parsed;
  Inbound in;
  // A bare null is accepted as an empty frame, without type or payload, before the object check
  // would refuse it.
  if (j.is_null()) return in;
  if (!j.is_object()) return Fail(notAnObject(j, "Inbound"));
  // Reads stop at the first member that fails, and the caller gets that error and no half-filled
  // frame. The type is taken as it comes, known or not.
  if (Error err = json::Read(j, "type", in.Type)) return Fail(err);
  if (Error err = json::Read(j, "id", in.ID)) return Fail(err);
  if (Error err = json::Read(j, "conversationId", in.ConversationID)) return Fail(err);
  // The payload stays as it came, a JSON null included: a frame with "payload": null has a
  // payload (which reads as the empty record), a frame without the key has none.
  if (const nlohmann::json* p = json::Field(j, "payload")) in.Payload = *p;
  return in;
}

// The pattern of all FromJSON overloads: check the shape, return early for null, then read the
// members until one fails. Null leaves out untouched, so it gives the empty record only if out was
// empty before. After an error, members read earlier keep their new values, so out should not be
// used.
Error FromJSON(const nlohmann::json& j, TextMessagePayload& out) {
  if (Error err = expectObject(j, "TextMessagePayload")) return err;
  if (j.is_null()) return {};
  if (Error err = json::Read(j, "text", out.Text)) return err;
  // The last read's error is the result of the whole function; an empty one means that everything
  // was read.
  return json::Read(j, "model", out.Model);
}

Error FromJSON(const nlohmann::json& j, CancelPayload& out) {
  if (Error err = expectObject(j, "CancelPayload")) return err;
  if (j.is_null()) return {};
  return json::Read(j, "reason", out.Reason);
}

Error FromJSON(const nlohmann::json& j, ToolConfirmAnswerPayload& out) {
  if (Error err = expectObject(j, "ToolConfirmAnswerPayload")) return err;
  if (j.is_null()) return {};
  if (Error err = json::Read(j, "confirmId", out.ConfirmID)) return err;
  if (Error err = json::Read(j, "confirmed", out.Confirmed)) return err;
  // Reads the edited form values into a string map. A failure here leaves confirmed already set in
  // out, one more reason to look at the error first.
  if (Error err = json::Read(j, "values", out.Values)) return err;
  return json::Read(j, "cancelled", out.Cancelled);
}

Error FromJSON(const nlohmann::json& j, MemoryAnswerPayload& out) {
  if (Error err = expectObject(j, "MemoryAnswerPayload")) return err;
  if (j.is_null()) return {};
  if (Error err = json::Read(j, "questionId", out.QuestionID)) return err;
  if (Error err = json::Read(j, "confirmed", out.Confirmed)) return err;
  return json::Read(j, "saveAsNew", out.SaveAsNew);
}

// The client's side of an answer, with two members; NotifyAnswerPayload is the record sent out,
// which also carries the question and the sender.
Error FromJSON(const nlohmann::json& j, NotifyAnswerInput& out) {
  if (Error err = expectObject(j, "NotifyAnswerInput")) return err;
  if (j.is_null()) return {};
  if (Error err = json::Read(j, "questionId", out.QuestionID)) return err;
  return json::Read(j, "answer", out.Answer);
}

// The conversation id is read from the payload. The envelope has one of its own, and nothing here
// compares the two.
Error FromJSON(const nlohmann::json& j, VoiceStartPayload& out) {
  if (Error err = expectObject(j, "VoiceStartPayload")) return err;
  if (j.is_null()) return {};
  if (Error err = json::Read(j, "conversationId", out.ConversationID)) return err;
  return json::Read(j, "mime", out.Mime);
}

// The data is kept as the string that arrived; no decoding takes place at this point.
Error FromJSON(const nlohmann::json& j, VoiceAudioPayload& out) {
  if (Error err = expectObject(j, "VoiceAudioPayload")) return err;
  if (j.is_null()) return {};
  if (Error err = json::Read(j, "conversationId", out.ConversationID)) return err;
  return json::Read(j, "data", out.Data);
}

Error FromJSON(const nlohmann::json& j, VoiceStopPayload& out) {
  if (Error err = expectObject(j, "VoiceStopPayload")) return err;
  if (j.is_null()) return {};
  return json::Read(j, "conversationId", out.ConversationID);
}

// Works in the same steps as the others; a null payload leaves enabled as the caller had set it.
Error FromJSON(const nlohmann::json& j, TTSModePayload& out) {
  if (Error err = expectObject(j, "TTSModePayload")) return err;
  if (j.is_null()) return {};
  if (Error err = json::Read(j, "conversationId", out.ConversationID)) return err;
  return json::Read(j, "enabled", out.Enabled);
}

}  // namespace kuvo::protocol
