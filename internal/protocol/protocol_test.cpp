/*
 * Pins the JSON wire format of the frames exchanged with a client, in both directions. Outbound
 * cases build a payload record, wrap it through frame() with a fixed time and compare the encoded
 * text byte for byte, so member order, escaping and omitted members all count. The streamed text
 * delta writer is checked against the ordinary encoder instead of fixed text. Inbound cases follow
 * two decoding steps in order: DecodeInbound reads the envelope and keeps the payload as JSON,
 * then DecodePayload turns that JSON into a typed record. A payload that is missing, null or
 * wrongly typed has a different outcome in each case.
 */
#include "internal/protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/json/json.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The half second shows up in the expected texts as "09:30:00.5Z", so a writer that drops the
// fraction or pads it with zeros fails the golden cases. The check is an EXPECT because gtest's
// ASSERT macros can't be used in a function that returns a value.
timefmt::Time fixedTime() {
  auto t = timefmt::ParseRFC3339("2026-01-05T09:30:00.5Z");
  EXPECT_TRUE(t.has_value());
  return *t;
}

// A frame as a sender builds it: conversation, reply-to id and a fixed time.
Outbound frame(std::string_view type, std::optional<ordered_json> payload,
               std::string conversation = "conv_1", std::string reply_to = "req_1") {
  // NewOutbound stamps the current time and leaves the reply-to id empty, so both are overwritten
  // below; with the clock's time left in, no frame could be compared with a fixed text.
  Outbound f = NewOutbound(type, std::move(conversation), std::move(payload));
  f.ReplyTo = std::move(reply_to);
  f.At = fixedTime();
  return f;
}

// One frame and the complete text it must encode to. The name is only printed when the comparison
// fails, to tell apart cases that share a frame type.
struct GoldenCase {
  std::string name;
  Outbound frame;
  std::string want;
};

// Start of the raw text that head() completes. The type is inserted without JSON escaping, which
// is enough for the plain dotted names passed here.
constexpr const char* kHead = R"({"type":")";
// Returns the envelope without its closing brace, so that a case can end it with "}" or go on with
// a payload member: head("pong") + "}" is a whole frame. It fits only frames that keep the default
// "conv_1" and "req_1" of frame(); cases that pass other ids, or empty ones, spell out their whole
// text.
std::string head(std::string_view type) {
  return std::string(kHead) + std::string(type) +
         R"(","conversationId":"conv_1","replyTo":"req_1","at":"2026-01-05T09:30:00.5Z")";
}

// Builds the larger payloads first, then lists the cases. Optional members are tested both filled
// and empty, because whether an empty value is written or left out differs from member to member
// and a client sees the difference.
TEST(OutboundTest, GoldenFramesOfEveryServerType) {
  ToolConfirmField field;
  field.Key = "title";
  field.Label = "Başlık";
  field.Value = "Toplantı";
  field.Editable = true;
  field.Required = true;
  // The copy keeps Editable and Required, so both fields are expected with "editable":true and
  // "required":true. The hint, options and type are set on this copy alone, and the golden text
  // shows them absent from the first field, while "missing" is written there even though it is
  // false.
  ToolConfirmField choice = field;
  choice.Key = "kind";
  choice.Label = "Tür";
  choice.Value = "";
  choice.Missing = true;
  choice.Hint = "birini seçin";
  choice.Options = {"iş", "özel"};
  choice.Type = "select";

  ToolConfirmPayload confirm;
  confirm.ConfirmID = "cnf_1";
  confirm.CallID = "call_1";
  confirm.Tool = "calendar.create";
  confirm.Action = "create";
  confirm.Title = "Etkinlik oluşturulsun mu?";
  confirm.Message = "Takvime eklenecek";
  confirm.Fields = std::vector<ToolConfirmField>{field, choice};
  confirm.MissingFields = {"kind"};
  confirm.ConfirmLabel = "Onayla";
  confirm.CancelLabel = "Vazgec";
  confirm.Destructive = true;
  // The keys are given out of order on purpose of the check: json sorts object keys at each level,
  // so title, data{z, a} must come out as data{a, z}, title.
  confirm.ToolInput = json{{"title", "Toplantı"}, {"data", {{"z", 1}, {"a", true}}}};

  // Fields and ToolInput stay unset here and must be written as null, not dropped. The empty
  // message and the empty list of missing fields are dropped, while callId, tool, action and title
  // are written as empty texts.
  ToolConfirmPayload bare_confirm;
  bare_confirm.ConfirmID = "cnf_2";
  bare_confirm.ConfirmLabel = "Onayla";
  bare_confirm.CancelLabel = "Vazgec";

  // Differs from bare_confirm only in holding an empty list and an empty object, which must come
  // out as [] and {}. Together the two cases keep "not set" and "set but empty" distinct on the
  // wire.
  ToolConfirmPayload empty_fields = bare_confirm;
  empty_fields.Fields = std::vector<ToolConfirmField>{};
  empty_fields.ToolInput = json::object();

  MemoryQuestionPayload question;
  question.QuestionID = "mq_1";
  question.Text = "Adresini güncelleyeyim mi?";
  // The members of each option are text, confirmed and save-as-new. The last one is written only
  // when true, so just the middle option carries "saveAsNew", while "confirmed" appears in all
  // three, false included.
  question.Options = {{"Evet", true, false}, {"Yeni kayıt", true, true}, {"Hayır", false, false}};
  question.Previous = "Ankara";
  question.NewValue = "İzmir";
  question.TargetID = "mem_1";
  question.ExpiresAt = "2026-01-05T10:30:00Z";

  NotifyPayload note;
  note.ID = "ntf_1";
  note.QuestionID = "ntf_1";
  note.Kind = "question";
  note.Text = "Yarın gelir misin?";
  note.FromUserID = "u1";
  note.FromName = "Ayşe";
  note.Options = {{"Evet"}, {"Hayır"}};
  note.ExpiresAt = "2026-01-06T09:30:00Z";
  note.Pending = true;
  // The payload has a time of its own, a text without the half second, so the golden frame shows
  // that it is independent of the envelope's "at".
  note.At = "2026-01-05T09:30:00Z";

  // Has no question id, options or expiry, and these must vanish from the text. Pending is left at
  // false and must still be written.
  NotifyPayload info;
  info.ID = "ntf_2";
  info.Kind = "info";
  info.Text = "Merhaba";
  info.FromUserID = "u1";
  info.FromName = "Ayşe";
  info.At = "2026-01-05T09:30:00Z";

  std::vector<GoldenCase> cases = {
      {"pong without payload", frame(kServerPong, std::nullopt),
       head("pong") + "}"},
      {"error not retryable",
       frame(kServerError, ordered_json(ErrorPayload{"bad_request", "geçersiz JSON", false})),
       head("error") + R"(,"payload":{"code":"bad_request","message":"geçersiz JSON"}})"},
      {"error retryable",
       frame(kServerError, ordered_json(ErrorPayload{"internal", "bellek güncellenemedi", true})),
       head("error") +
           R"(,"payload":{"code":"internal","message":"bellek güncellenemedi","retryable":true}})"},
      {"state", frame(kServerConversationState, ordered_json(StatePayload{"THINKING"})),
       head("conversation.state") + R"(,"payload":{"state":"THINKING"}})"},
      {"thinking", frame(kServerAssistantThinking, ordered_json(ThinkingPayload{"msg_1"})),
       head("assistant.thinking") + R"(,"payload":{"messageId":"msg_1"}})"},
      {"delta",
       frame(kServerAssistantTextDelta, ordered_json(TextDeltaPayload{"msg_1", "Mer<ha>ba & "})),
       head("assistant.text.delta") +
           R"(,"payload":{"messageId":"msg_1","delta":"Mer\u003cha\u003eba \u0026 "}})"},
      {"final with everything",
       frame(kServerAssistantTextFinal,
             ordered_json(TextFinalPayload{"msg_1", "Tamam.", "complete", "m1", 12, 3, 450})),
       head("assistant.text.final") +
           R"(,"payload":{"messageId":"msg_1","content":"Tamam.","status":"complete",)"
           R"("model":"m1","promptTokens":12,"completionTokens":3,"latencyMs":450}})"},
      {"final with zero counts",
       frame(kServerAssistantTextFinal,
             ordered_json(TextFinalPayload{"msg_1", "", "error", "", 0, 0, 0})),
       head("assistant.text.final") +
           R"(,"payload":{"messageId":"msg_1","content":"","status":"error"}})"},
      {"interrupted",
       frame(kServerAssistantInterrupted,
             ordered_json(InterruptedPayload{"msg_1", "Yarım", "user"})),
       head("assistant.interrupted") +
           R"(,"payload":{"messageId":"msg_1","partial":"Yarım","reason":"user"}})"},
      {"interrupted empty",
       frame(kServerAssistantInterrupted, ordered_json(InterruptedPayload{})),
       head("assistant.interrupted") + R"(,"payload":{}})"},
      {"conversation updated",
       frame(kServerConversationUpdated, ordered_json(ConversationUpdatedPayload{""})),
       head("conversation.updated") + R"(,"payload":{"title":""}})"},
      {"tool start with input sorted",
       frame(kServerToolStart,
             ordered_json(ToolStartPayload{
                 "call_1", "web.search",
                 json::parse(
                     R"({"query":"hava","limit":3,"opts":{"z":null,"b":[2,1],"a":0.5}})")})),
       head("tool.start") +
           R"(,"payload":{"callId":"call_1","name":"web.search",)"
           R"("input":{"limit":3,"opts":{"a":0.5,"b":[2,1],"z":null},"query":"hava"}}})"},
      {"tool start without input",
       frame(kServerToolStart,
             ordered_json(ToolStartPayload{"call_1", "clock.now", json::object()})),
       head("tool.start") + R"(,"payload":{"callId":"call_1","name":"clock.now"}})"},
      {"tool progress",
       frame(kServerToolProgress, ordered_json(ToolProgressPayload{"call_1", "", 0})),
       head("tool.progress") + R"(,"payload":{"callId":"call_1","percent":0}})"},
      {"tool result success",
       frame(kServerToolResult,
             ordered_json(ToolResultPayload{"call_1", "math.calc", "success",
                                            json{{"result", 4.0}, {"expr", "2+2"}}, "", 7,
                                            "card"})),
       head("tool.result") +
           R"(,"payload":{"callId":"call_1","name":"math.calc","status":"success",)"
           R"("output":{"expr":"2+2","result":4},"durationMs":7,"ui":"card"}})"},
      {"tool result error",
       frame(kServerToolResult,
             ordered_json(ToolResultPayload{"call_1", "math.calc", "error", nullptr,
                                            "bölme hatası", 0, ""})),
       head("tool.result") +
           R"(,"payload":{"callId":"call_1","name":"math.calc","status":"error",)"
           R"("error":"bölme hatası","durationMs":0}})"},
      {"tool confirm full", frame(kServerToolConfirm, ordered_json(confirm)),
       head("tool.confirm") +
           R"(,"payload":{"confirmId":"cnf_1","callId":"call_1","tool":"calendar.create",)"
           R"("action":"create","title":"Etkinlik oluşturulsun mu?","message":"Takvime eklenecek",)"
           R"("fields":[{"key":"title","label":"Başlık","value":"Toplantı","editable":true,)"
           R"("required":true,"missing":false},{"key":"kind","label":"Tür","value":"",)"
           R"("editable":true,"required":true,"missing":true,"hint":"birini seçin",)"
           R"("options":["iş","özel"],"type":"select"}],"missingFields":["kind"],)"
           R"("confirmLabel":"Onayla","cancelLabel":"Vazgec","destructive":true,)"
           R"("toolInput":{"data":{"a":true,"z":1},"title":"Toplantı"}}})"},
      {"tool confirm without fields or input",
       frame(kServerToolConfirm, ordered_json(bare_confirm)),
       head("tool.confirm") +
           R"(,"payload":{"confirmId":"cnf_2","callId":"","tool":"","action":"","title":"",)"
           R"("fields":null,"confirmLabel":"Onayla","cancelLabel":"Vazgec","destructive":false,)"
           R"("toolInput":null}})"},
      {"tool confirm with empty fields and input",
       frame(kServerToolConfirm, ordered_json(empty_fields)),
       head("tool.confirm") +
           R"(,"payload":{"confirmId":"cnf_2","callId":"","tool":"","action":"","title":"",)"
           R"("fields":[],"confirmLabel":"Onayla","cancelLabel":"Vazgec","destructive":false,)"
           R"("toolInput":{}}})"},
      {"confirm resolved full",
       frame(kServerToolConfirmResolved,
             ordered_json(ToolConfirmResolvedPayload{
                 "cnf_1", true, "Etkinlik eklendi.", "create", {{"b", "2"}, {"a", "1"}}, false}),
             "conv_1", ""),
       R"({"type":"tool.confirm.resolved","conversationId":"conv_1",)"
       R"("at":"2026-01-05T09:30:00.5Z","payload":{"confirmId":"cnf_1","confirmed":true,)"
       R"("summary":"Etkinlik eklendi.","action":"create","values":{"a":"1","b":"2"}}})"},
      {"confirm resolved expired",
       frame(kServerToolConfirmResolved,
             ordered_json(ToolConfirmResolvedPayload{"cnf_1", false, "", "", {}, true}), "conv_1",
             ""),
       R"({"type":"tool.confirm.resolved","conversationId":"conv_1",)"
       R"("at":"2026-01-05T09:30:00.5Z","payload":{"confirmId":"cnf_1","confirmed":false,)"
       R"("expired":true}})"},
      {"memory question", frame(kServerMemoryQuestion, ordered_json(question), "conv_1", ""),
       R"({"type":"memory.question","conversationId":"conv_1","at":"2026-01-05T09:30:00.5Z",)"
       R"("payload":{"questionId":"mq_1","text":"Adresini güncelleyeyim mi?","options":[)"
       R"({"text":"Evet","confirmed":true},)"
       R"({"text":"Yeni kayıt","confirmed":true,"saveAsNew":true},)"
       R"({"text":"Hayır","confirmed":false}],"previous":"Ankara","newValue":"İzmir",)"
       R"("targetId":"mem_1","expiresAt":"2026-01-05T10:30:00Z"}})"},
      {"memory question minimal",
       frame(kServerMemoryQuestion, ordered_json(MemoryQuestionPayload{}), "", ""),
       R"({"type":"memory.question","at":"2026-01-05T09:30:00.5Z",)"
       R"("payload":{"questionId":"","text":"","newValue":"","targetId":"","expiresAt":""}})"},
      {"notify question", frame(kServerNotifyReceived, ordered_json(note), "", ""),
       R"({"type":"notify.received","at":"2026-01-05T09:30:00.5Z","payload":{"id":"ntf_1",)"
       R"("questionId":"ntf_1","kind":"question","text":"Yarın gelir misin?","fromUserId":"u1",)"
       R"("fromName":"Ayşe","options":[{"text":"Evet"},{"text":"Hayır"}],)"
       R"("expiresAt":"2026-01-06T09:30:00Z","pending":true,"at":"2026-01-05T09:30:00Z"}})"},
      {"notify info", frame(kServerNotifyReceived, ordered_json(info), "", ""),
       R"({"type":"notify.received","at":"2026-01-05T09:30:00.5Z","payload":{"id":"ntf_2",)"
       R"("kind":"info","text":"Merhaba","fromUserId":"u1","fromName":"Ayşe","pending":false,)"
       R"("at":"2026-01-05T09:30:00Z"}})"},
      {"notify answered",
       frame(kServerNotifyAnswered,
             ordered_json(NotifyAnswerPayload{"ntf_1", "Yarın gelir misin?", "Evet", "u2", "Ali",
                                              "2026-01-05T09:31:00Z"}),
             "", ""),
       R"({"type":"notify.answered","at":"2026-01-05T09:30:00.5Z","payload":{)"
       R"("questionId":"ntf_1","question":"Yarın gelir misin?","answer":"Evet",)"
       R"("fromUserId":"u2","fromName":"Ali","at":"2026-01-05T09:31:00Z"}})"},
      {"notify unread", frame(kServerNotifyUnread, ordered_json(NotifyUnreadPayload{0, 0}), "", ""),
       R"({"type":"notify.unread","at":"2026-01-05T09:30:00.5Z",)"
       R"("payload":{"unread":0,"pending":0}})"},
      {"voice detected empty",
       frame(kServerVoiceDetected, ordered_json(VoiceDetectedPayload{"conv_1", "", 1200, false})),
       head("voice.detected") +
           R"(,"payload":{"conversationId":"conv_1","durationMs":1200,"sent":false}})"},
      {"voice detected sent",
       frame(kServerVoiceDetected,
             ordered_json(VoiceDetectedPayload{"conv_1", "merhaba", 900, true})),
       head("voice.detected") +
           R"(,"payload":{"conversationId":"conv_1","text":"merhaba","durationMs":900,)"
           R"("sent":true}})"},
      {"tts audio",
       frame(kServerTTSAudio,
             ordered_json(TTSAudioPayload{"conv_1", "msg_1", 0, "audio/wav", "UklGRg=="}), "conv_1",
             ""),
       R"({"type":"tts.audio","conversationId":"conv_1","at":"2026-01-05T09:30:00.5Z",)"
       R"("payload":{"conversationId":"conv_1","messageId":"msg_1","index":0,"mime":"audio/wav",)"
       R"("data":"UklGRg=="}})"},
      {"tts done stopped",
       frame(kServerTTSDone, ordered_json(TTSDonePayload{"conv_1", "", 2, 4096, 1500, true}),
             "conv_1", ""),
       R"({"type":"tts.done","conversationId":"conv_1","at":"2026-01-05T09:30:00.5Z",)"
       R"("payload":{"conversationId":"conv_1","sentences":2,"bytes":4096,"durationMs":1500,)"
       R"("stopped":true}})"},
      {"tts done", frame(kServerTTSDone, ordered_json(TTSDonePayload{"c", "m", 0, 0, 0, false}),
                         "c", ""),
       R"({"type":"tts.done","conversationId":"c","at":"2026-01-05T09:30:00.5Z",)"
       R"("payload":{"conversationId":"c","messageId":"m","sentences":0,"bytes":0,)"
       R"("durationMs":0}})"},
  };

  // A set, because several cases share a type: tool.confirm alone has three but counts once.
  std::set<std::string> covered;
  for (const GoldenCase& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run reports each case that differs.
    EXPECT_EQ(Encode(c.frame), c.want) << c.name;
    covered.insert(c.frame.Type);
  }
  // The number is written by hand. Adding a server type means adding a case above and raising the
  // count with it.
  EXPECT_EQ(covered.size(), 20u) << "every server frame type has a golden case";
}

// The streamed pieces are written without a JSON tree; the bytes must be the tree's, whatever
// the text holds and whichever envelope members are left out.
TEST(OutboundTest, TextDeltaFramesWriteWhatTheEncoderWrites) {
  // The text with control characters passes its length because it holds a NUL, at which
  // construction from a plain literal would stop. The length counts bytes: 8 for "kontrol ", 7
  // control characters, 8 for " ve NUL ", the NUL and 4 for " son" make 28; change it together
  // with the text. Other entries hold quotes, HTML characters, the U+2028 and U+2029 separators,
  // and bytes that are not valid UTF-8: stray, cut short, or an encoded surrogate.
  const std::vector<std::string> texts = {
      "",
      "Merhaba",
      "çğıöşü ÇĞİÖŞÜ",
      "\"alıntı\" ve \\ ters bölü",
      std::string("kontrol \n\r\t\b\f\x01\x1f ve NUL \0 son", 28),
      "<script>a && b</script>",
      "satır\u2028ayırıcı\u2029paragraf",
      "geçersiz \xff\xfe bayt \xc3 yarım \xe2\x82 ve \xed\xa0\x80 vekil",
      "emoji 😀 ve 漢字",
      std::string(5000, 'x') + "ğ",
  };
  // The three ids given to TextDeltaFrames once, ahead of the texts and times that vary from frame
  // to frame.
  struct Envelope {
    std::string conversation, reply_to, message_id;
  };
  // Covers the four combinations of present and empty conversation and reply-to ids, since an
  // empty one leaves its member out and shifts what follows. Some ids also need escaping or hold
  // an invalid byte, so the ids have to be treated like the text itself.
  const std::vector<Envelope> envelopes = {
      {"conv_1", "req_1", "msg_1"},
      {"", "", "msg_1"},
      {"conv_\"<>&", "", "msg_\u2028"},
      {"", "req \xff", "msg_1"},
  };
  // Fractions of none, one and nine digits, and one with zeros at both ends (100 nanoseconds),
  // where trimming too much or too little would change the value.
  const std::vector<std::string> times = {"2026-01-05T09:30:00Z", "2026-01-05T09:30:00.5Z",
                                          "2026-01-05T09:30:00.123456789Z",
                                          "1999-12-31T23:59:59.000000100Z"};
  for (const auto& env : envelopes) {
    // One writer serves all 40 frames of its envelope (4 times, 10 texts), so anything a call left
    // behind in it would show up in a later comparison.
    const TextDeltaFrames frames(env.conversation, env.reply_to, env.message_id);
    for (const auto& stamp : times) {
      const timefmt::Time at = *timefmt::ParseRFC3339(stamp);
      for (const auto& text : texts) {
        // Names the failing combination. The text is cut to 40 bytes because one of the entries is
        // over 5000 bytes long.
        SCOPED_TRACE(env.conversation + " | " + stamp + " | " + text.substr(0, 40));
        // The reference frame, built by the ordinary route from a payload record. Nothing here is
        // compared with a literal, so a change of format in the ordinary encoder has to be matched
        // by the streamed writer.
        Outbound tree = frame(kServerAssistantTextDelta,
                              ordered_json(TextDeltaPayload{env.message_id, text}),
                              env.conversation, env.reply_to);
        // Replaces the fixed time that frame() has set with the one under test.
        tree.At = at;
        const Outbound fast = frames.Frame(text, at);
        // The main claim of the test. The checks after it make sure that code reading the members
        // of a frame, instead of its text, can't tell the two kinds apart either.
        EXPECT_EQ(Encode(fast), Encode(tree));
        EXPECT_EQ(fast.Type, tree.Type);
        EXPECT_EQ(fast.ConversationID, tree.ConversationID);
        EXPECT_EQ(fast.ReplyTo, tree.ReplyTo);
        EXPECT_EQ(fast.At, tree.At);
        // Readers get the payload as the client reads it.
        EXPECT_EQ(PayloadOf(fast), ordered_json::parse(Encode(tree))["payload"]);
      }
    }
  }
  // A frame built as a tree reads its payload as it is.
  const Outbound tree = frame(kServerAssistantThinking, ordered_json(ThinkingPayload{"msg_1"}));
  EXPECT_EQ(PayloadOf(tree), tree.Payload);
  // A frame without a payload yields no value at all, not a JSON null or an empty object.
  EXPECT_EQ(PayloadOf(frame(kServerPong, std::nullopt)), std::nullopt);
}

TEST(OutboundTest, NewOutboundStampsUtcAndLeavesReplyToEmpty) {
  // Taken before the call, so that the stamp can be checked from below without knowing its exact
  // value.
  auto before = std::chrono::system_clock::now();
  Outbound f = NewOutbound(kServerPong, "", std::nullopt);
  EXPECT_EQ(f.Type, "pong");
  EXPECT_TRUE(f.ReplyTo.empty());
  EXPECT_GE(f.At, before);

  // Read back as JSON instead of compared as text, because the time differs on each run. The empty
  // conversation id, reply-to id and payload must leave no member behind, not an empty or null
  // one.
  json j = json::parse(Encode(f));
  EXPECT_FALSE(j.contains("conversationId"));
  EXPECT_FALSE(j.contains("replyTo"));
  EXPECT_FALSE(j.contains("payload"));
  std::string at = j.at("at").get<std::string>();
  // Has to stop the test on failure: back() on an empty string is undefined behaviour.
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.back(), 'Z');
  auto parsed = timefmt::ParseRFC3339(at);
  // Likewise guards the dereference in the next check.
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, f.At) << "the time keeps its fraction (up to nanoseconds)";
}

// Passes the record itself, where the other tests hand over an ordered_json or nullopt. The
// conversion has to give the same payload member without the caller building JSON first.
TEST(OutboundTest, NewOutboundTakesAnyPayloadRecord) {
  Outbound f = NewOutbound(kServerAssistantThinking, "conv_9", ThinkingPayload{"msg_9"});
  json j = json::parse(Encode(f));
  EXPECT_EQ(j.at("conversationId"), "conv_9");
  EXPECT_EQ(j.at("payload"), json({{"messageId", "msg_9"}}));
}

// The match is exact. Type names are case-sensitive and are not trimmed, unlike the envelope's
// keys, which DecodeInbound accepts in any letter case.
TEST(ClientTypeTest, ValidAcceptsExactlyTheClientTypes) {
  for (std::string_view t : {"ping", "text.message", "conversation.cancel", "interrupt",
                             "tool.confirm.answer", "memory.answer", "notify.answer",
                             "voice.start", "voice.audio", "voice.stop", "tts.mode", "tts.stop"}) {
    EXPECT_TRUE(Valid(t)) << t;
  }
  // Besides misspellings, the list holds types that only the server sends. Some are close to a
  // client type, such as "notify.answered" next to "notify.answer", so a prefix match would
  // wrongly let them through.
  for (std::string_view t : {"", "Ping", "PING", "text_message", "text.message ", " ping",
                             "tts-stop", "pong", "error", "tool.confirm", "tool.confirm.resolved",
                             "notify.answered", "tts.done"}) {
    EXPECT_FALSE(Valid(t)) << t;
  }
}

// Decoding does not judge the type: a frame without one is decoded with an empty Type. Code that
// needs a known type has to ask Valid as well.
TEST(InboundTest, DecodesEnvelopes) {
  struct Case {
    std::string name;
    std::string text;
    Inbound want;
  };
  // An absent payload gives nullopt, while "payload":null gives a held JSON null, and the two must
  // stay distinct because DecodePayload treats them differently. For type, id and conversationId,
  // null and absent both end as an empty text. A top-level null is accepted and gives an empty
  // Inbound, the one input here that is not an object.
  std::vector<Case> cases = {
      {"full", R"({"type":"text.message","id":"r1","conversationId":"c1","payload":{"text":"a"}})",
       {"text.message", "r1", "c1", json{{"text", "a"}}}},
      {"unknown keys ignored", R"({"type":"ping","extra":{"deep":[1,2]},"id":"r2","v":3})",
       {"ping", "r2", "", std::nullopt}},
      {"keys in any letter case", R"({"TYPE":"ping","Id":"r3","CONVERSATIONID":"c3"})",
       {"ping", "r3", "c3", std::nullopt}},
      {"null payload is kept", R"({"type":"text.message","payload":null})",
       {"text.message", "", "", json(nullptr)}},
      {"null texts leave fields empty", R"({"type":null,"id":null,"conversationId":null})",
       {"", "", "", std::nullopt}},
      {"no type", R"({"id":"r4"})", {"", "r4", "", std::nullopt}},
      {"top-level null", "null", {}},
      {"payload of another kind stays undecoded", R"({"type":"voice.stop","payload":"x"})",
       {"voice.stop", "", "", json("x")}},
  };
  for (const Case& c : cases) {
    Result<Inbound> got = DecodeInbound(c.text);
    // Stops before got is dereferenced. The streamed error() is evaluated only when the assertion
    // fails, so it is not called on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Type, c.want.Type) << c.name;
    EXPECT_EQ(got->ID, c.want.ID) << c.name;
    EXPECT_EQ(got->ConversationID, c.want.ConversationID) << c.name;
    // Compares optionals, so a JSON null where nothing was expected, or the reverse, counts as a
    // difference.
    EXPECT_EQ(got->Payload, c.want.Payload) << c.name;
  }
}

// Three groups are refused: text that is not one complete JSON value, including a valid object
// with text after it; top-level values other than an object or null; and envelope members of the
// wrong type. A number as id is not converted to text.
TEST(InboundTest, RejectsFramesThatAreNotEnvelopes) {
  for (std::string_view text : {"", "not json", "{", R"({"type":"ping"} x)", "[]", "\"ping\"", "42",
                                R"({"type":5})", R"({"type":"ping","id":7})",
                                R"({"type":"ping","conversationId":{}})", R"({"type":true})"}) {
    EXPECT_FALSE(DecodeInbound(text).has_value()) << text;
  }
}

TEST(InboundTest, AMessageOfTinyValuesStopsAtTheBoundOfValues) {
  // The envelope, "payload" and the list make 3 values; a message of tiny values parsed whole
  // would make some forty times its bytes.
  const auto frame = [](std::size_t items) {
    // Each item is an empty object, so one more item adds exactly one parsed value for three bytes
    // of text.
    std::string text = R"({"type":"ping","payload":[)";
    for (std::size_t i = 0; i < items; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]}";
  };
  // The largest list that still fits: this many items reach the bound exactly and one more passes
  // it. The 3 depends on the shape of the frame built above, so another envelope member there
  // means another number here.
  const std::size_t within = limits::kParsedValues - 3;
  Result<Inbound> fits = DecodeInbound(frame(within));
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  // A message at the bound is kept whole, not cut short.
  EXPECT_EQ(fits->Payload->size(), within);
  Result<Inbound> past = DecodeInbound(frame(within + 1));
  ASSERT_FALSE(past.has_value());
  // Checks which error it is, because a malformed frame would also have no value and would let the
  // test pass for the wrong reason.
  EXPECT_TRUE(errors::Is(past.error(), kuvo::json::kErrTooManyValues));
  // About 200 KB of text, far below the largest message.
  EXPECT_FALSE(DecodeInbound(frame(100000)).has_value());
}

// Follows one client frame through both decoding steps after encoding it, so that the writer and
// the reader of the same record can't drift apart.
TEST(InboundTest, EncodedClientFrameReadsBack) {
  // The record is written as ordered_json and then turned into json, which sorts keys. The
  // expected text looks unchanged because confirmId, confirmed, values is already byte order: "I"
  // sorts before "e". The false Cancelled flag is not written, and its absence must read back as
  // false.
  Inbound in{"tool.confirm.answer", "r1", "c1",
             json(ordered_json(ToolConfirmAnswerPayload{"cnf_1", true, {{"k", "v"}}, false}))};
  std::string text = Encode(in);
  EXPECT_EQ(text,
            R"({"type":"tool.confirm.answer","id":"r1","conversationId":"c1",)"
            R"("payload":{"confirmId":"cnf_1","confirmed":true,"values":{"k":"v"}}})");
  Result<Inbound> back = DecodeInbound(text);
  ASSERT_TRUE(back.has_value());
  Result<ToolConfirmAnswerPayload> p = DecodePayload<ToolConfirmAnswerPayload>(*back);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ConfirmID, "cnf_1");
  EXPECT_TRUE(p->Confirmed);
  EXPECT_EQ(p->Values, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_FALSE(p->Cancelled);
}

// Empty text means no payload at all, while "null" gives a payload that is JSON null. The type "x"
// is no client type, which shows that DecodePayload works without a known one.
Inbound withPayload(std::string_view payload_text) {
  Inbound in;
  in.Type = "x";
  if (!payload_text.empty()) in.Payload = json::parse(payload_text);
  return in;
}

// Payload keys match in any letter case and unknown ones are ignored, as in the envelope.
TEST(PayloadTest, DecodesClientPayloads) {
  auto text = DecodePayload<TextMessagePayload>(
      withPayload(R"({"Text":"merhaba","MODEL":"m2","temperature":1})"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->Text, "merhaba");
  EXPECT_EQ(text->Model, "m2");

  auto null_text = DecodePayload<TextMessagePayload>(withPayload("null"));
  ASSERT_TRUE(null_text.has_value()) << "a null payload reads as the empty record";
  EXPECT_EQ(null_text->Text, "");

  auto cancel = DecodePayload<CancelPayload>(withPayload(R"({"reason":"user","x":1})"));
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->Reason, "user");

  // A null inside "values" keeps its key and reads as an empty text, so b is still in the map.
  auto answer = DecodePayload<ToolConfirmAnswerPayload>(withPayload(
      R"({"confirmId":" cnf ","confirmed":false,"values":{"a":"1","b":null},"cancelled":true})"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->ConfirmID, " cnf ") << "nothing is trimmed";
  EXPECT_EQ(answer->Values, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  EXPECT_TRUE(answer->Cancelled);

  // A null in place of the whole map gives an empty map, the same as leaving the member out.
  auto no_values =
      DecodePayload<ToolConfirmAnswerPayload>(withPayload(R"({"confirmId":"c","values":null})"));
  ASSERT_TRUE(no_values.has_value());
  EXPECT_TRUE(no_values->Values.empty());

  auto memory = DecodePayload<MemoryAnswerPayload>(
      withPayload(R"({"questionId":"q","confirmed":true,"saveAsNew":true})"));
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->QuestionID, "q");
  EXPECT_TRUE(memory->Confirmed);
  EXPECT_TRUE(memory->SaveAsNew);

  auto notify = DecodePayload<NotifyAnswerInput>(withPayload(R"({"questionId":"q","answer":"a"})"));
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ(notify->Answer, "a");

  auto start = DecodePayload<VoiceStartPayload>(
      withPayload(R"({"conversationId":"c","mime":"audio/webm"})"));
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->Mime, "audio/webm");

  // The data is handed on as the text that was sent; decoding it is left to whoever uses the
  // record.
  auto audio =
      DecodePayload<VoiceAudioPayload>(withPayload(R"({"conversationId":"c","data":"AA=="})"));
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->Data, "AA==");

  auto stop = DecodePayload<VoiceStopPayload>(withPayload(R"({"conversationid":"c"})"));
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->ConversationID, "c");

  auto mode =
      DecodePayload<TTSModePayload>(withPayload(R"({"conversationId":"c","enabled":true})"));
  ASSERT_TRUE(mode.has_value());
  EXPECT_TRUE(mode->Enabled);
}

// The counterpart of the null payload above: a payload that was never sent fails with ErrNoPayload
// instead of giving an empty record.
TEST(PayloadTest, MissingPayloadIsAnError) {
  Result<TextMessagePayload> got = DecodePayload<TextMessagePayload>(withPayload(""));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrNoPayload));
}

// Values are never converted between kinds here: "true" is not a boolean, 1 is neither a text nor
// a boolean, and a list can't stand in for an object.
TEST(PayloadTest, WrongTypesFailTheDecode) {
  struct Case {
    std::string name;
    // True when the decode failed, as it should.
    bool ok;
  };
  // The decodes run while the list is built. Each row may use a different payload type, and so a
  // different instantiation of DecodePayload, which is why the rows store the outcome and not the
  // input.
  std::vector<Case> cases = {
      {"text as number", !DecodePayload<TextMessagePayload>(withPayload(R"({"text":1})"))},
      {"payload as text", !DecodePayload<TextMessagePayload>(withPayload(R"("merhaba")"))},
      {"payload as list", !DecodePayload<CancelPayload>(withPayload(R"(["user"])"))},
      {"payload as bool", !DecodePayload<VoiceStopPayload>(withPayload("true"))},
      {"confirmed as text",
       !DecodePayload<ToolConfirmAnswerPayload>(withPayload(R"({"confirmed":"true"})"))},
      {"values as list", !DecodePayload<ToolConfirmAnswerPayload>(withPayload(R"({"values":[]})"))},
      {"value as number",
       !DecodePayload<ToolConfirmAnswerPayload>(withPayload(R"({"values":{"a":1}})"))},
      {"saveAsNew as number",
       !DecodePayload<MemoryAnswerPayload>(withPayload(R"({"saveAsNew":1})"))},
      {"answer as object", !DecodePayload<NotifyAnswerInput>(withPayload(R"({"answer":{}})"))},
      {"data as list", !DecodePayload<VoiceAudioPayload>(withPayload(R"({"data":[]})"))},
      {"mime as bool", !DecodePayload<VoiceStartPayload>(withPayload(R"({"mime":false})"))},
      {"enabled as text", !DecodePayload<TTSModePayload>(withPayload(R"({"enabled":"on"})"))},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.ok) << c.name;
}

}  // namespace
}  // namespace kuvo::protocol
