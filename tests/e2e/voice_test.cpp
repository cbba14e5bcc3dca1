// Voice input and spoken answers through the real binary, with both speech engines faked on
// loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base64/base64.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "testing/fake_speech.hpp"

namespace kuvo::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Chunk;
using testing::Done;
using testing::FakeSpeechEngine;
using testing::FakeTranscriber;

json frame(const std::string& type, const std::string& id, const std::string& conv,
           json payload = nullptr) {
  json f = {{"type", type}, {"id", id}, {"conversationId", conv}};
  if (!payload.is_null()) f["payload"] = std::move(payload);
  return f;
}

// Each piece goes out under the same id "a", so an answer to one would show as a reply to "a".
// Taking a string_view keeps the full length, so bytes after a NUL are encoded too.
json audioFrame(const std::string& conv, std::string_view bytes) {
  return frame("voice.audio", "a", conv, {{"data", base64::Encode(bytes)}});
}

class VoiceTest : public ServerTest {
 protected:
  // Sends the frames and then a ping; returns what came back before the pong, leaving out
  // what a new session is sent on connect.
  std::vector<json> Exchange(testing::WsClient& ws, const std::vector<json>& frames) {
    // The checks here are EXPECT and not ASSERT because gtest's ASSERT macros return without a
    // value and so do not compile in a function that returns one.
    for (const json& f : frames) EXPECT_TRUE(ws.SendText(f.dump()));
    // The pong marks where to stop reading. An empty result therefore means that nothing but
    // filtered frames came before it, with no need to wait out a time-out to show silence.
    EXPECT_TRUE(ws.SendText(json{{"type", "ping"}, {"id", "p"}}.dump()));
    std::vector<json> seen;
    auto pong = ReadUntil(ws, "pong", &seen);
    EXPECT_TRUE(pong.has_value()) << proc_->Stdout();
    // ReadUntil puts the frame it was looking for into the list as well, so the pong is the last
    // one and is taken off. Without a pong the list stays as it was read.
    if (pong) seen.pop_back();
    std::erase_if(seen, replayed);
    return seen;
  }

  // Records a voice message: start, the pieces, stop; returns what answered the start.
  std::vector<json> Speak(testing::WsClient& ws, const std::string& conv, const std::string& mime,
                          const std::vector<std::string>& pieces, const std::string& stop_id) {
    // The start and the pieces go through one Exchange, so whatever they are answered with has
    // been read before the stop is sent.
    std::vector<json> frames = {frame("voice.start", "v-start", conv, {{"mime", mime}})};
    for (const auto& p : pieces) frames.push_back(audioFrame(conv, p));
    auto got = Exchange(ws, frames);
    // The stop is sent outside Exchange on purpose: its answers, from voice.detected on, stay
    // unread in the socket for the caller to take in order.
    EXPECT_TRUE(ws.SendText(frame("voice.stop", stop_id, conv, json::object()).dump()));
    return got;
  }

  // Static, so it can be handed to erase_if as a plain predicate. It goes by type alone, so a
  // notify. or memory. frame is dropped whenever it arrives, not only just after the connect. A
  // frame without a type is kept.
  static bool replayed(const json& f) {
    const std::string type = f.value("type", "");
    return type.starts_with("notify.") || type.starts_with("memory.");
  }

  // The transcript is untidy on purpose: leading spaces, a line break inside, a double space and a
  // newline at the end. The tests expect "Saat kaç oldu?", with the ends trimmed and each run of
  // white space made one space. gtest builds a new fixture for each test, so the request count
  // starts at zero.
  FakeTranscriber stt_{"  Saat\r\n kaç  oldu?\n"};
};

// A missing field decodes as an empty string, and data that does not decode becomes a readable
// marker, so a failed comparison prints what went wrong.
std::string decoded(const json& tts_audio) {
  auto bytes = base64::Decode(tts_audio["payload"].value("data", ""));
  return bytes ? *bytes : "<not base64>";
}

// Returns frames.size() when no frame has the type, so callers test for absence by comparing with
// the size. Where there are several, the first one counts.
std::size_t indexOf(const std::vector<json>& frames, const std::string& type) {
  auto it = std::ranges::find_if(frames, [&](const json& f) { return f.value("type", "") == type; });
  return static_cast<std::size_t>(it - frames.begin());
}

TEST_F(VoiceTest, SpokenQuestionGetsASpokenAnswer) {
  FakeSpeechEngine piper(FakeSpeechEngine::Style::kPiper);
  // The chunks break in the middle of sentences: "Saat " ends the first and "on iki. Başka" is the
  // second. Three chunks thus give three sentences with other borders, which shows that speech is
  // cut by sentence and not by chunk.
  ollama_.ScriptChat({Chunk("Merhaba! Saat "), Chunk("on iki. Başka"), Chunk(" bir şey?"),
                      Done(12, 3)});
  StartServer({{"STT_URL", stt_.URL("/inference")},
               {"TTS_URL", piper.URL()},
               {"TTS_PROVIDER", "Piper"},
               {"TTS_VOICE", "tr_TR-test"}});
  EXPECT_TRUE(proc_->WaitForOutput("sesli giriş ETKİN", 20s)) << proc_->Stdout();
  EXPECT_TRUE(proc_->WaitForOutput("sesli çıkış ETKİN", 20s)) << proc_->Stdout();
  const std::string conv = CreateConversation();
  ASSERT_FALSE(conv.empty());
  auto ws = DialWS();
  ASSERT_TRUE(ws);

  // The empty result shows that switching speech on is not answered, not even with an error.
  ASSERT_TRUE(Exchange(*ws, {frame("tts.mode", "t1", conv, {{"enabled", true}})}).empty());
  // The length 6 is needed because the literal would otherwise end at its first NUL and lose two
  // bytes. The second piece holds bytes that are not valid UTF-8, so the recording must pass
  // through as raw binary: 6 + 3 + 3 = 12 bytes.
  const std::vector<std::string> pieces = {std::string("RIFF\0\0", 6), "\x01\x02\xff", "son"};
  auto started = Speak(*ws, conv, "audio/wav", pieces, "v-stop");
  // Four frames were sent, one start and three pieces, and only the start is answered.
  ASSERT_EQ(started.size(), 1u) << json(started).dump();
  EXPECT_EQ(started[0]["type"], "conversation.state");
  EXPECT_EQ(started[0]["replyTo"], "v-start");
  EXPECT_EQ(started[0]["conversationId"], conv);
  EXPECT_EQ(started[0]["payload"]["state"], "THINKING");

  std::vector<json> frames;
  ASSERT_TRUE(ReadUntil(*ws, "tts.done", &frames).has_value()) << proc_->Stdout();
  std::erase_if(frames, replayed);
  // The list should hold the final text already, as it is due before tts.done. If it does not, it
  // is read now and becomes the last frame, so the checks on the last frame fail with the whole
  // list at hand.
  if (indexOf(frames, "assistant.text.final") == frames.size()) {
    ASSERT_TRUE(ReadUntil(*ws, "assistant.text.final", &frames).has_value());
  }

  // The recording reached the engine whole, as the form the engine expects.
  const auto uploads = stt_.Requests();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, "/inference");
  // No STT_API_KEY is set in this test, so the upload must carry no Authorization header.
  EXPECT_FALSE(uploads[0].Header("Authorization"));
  const auto form = testing::ParseMultipart(uploads[0]);
  ASSERT_TRUE(form.has_value()) << uploads[0].body;
  ASSERT_EQ(form->size(), 2u);
  EXPECT_EQ((*form)[0].name, "file");
  // The file name follows the mime type given at the start: audio/wav gives audio.wav here, and
  // audio/webm;codecs=opus gives audio.webm in the stop test.
  EXPECT_EQ((*form)[0].filename, "audio.wav");
  EXPECT_EQ((*form)[0].data, pieces[0] + pieces[1] + pieces[2]);
  EXPECT_EQ((*form)[1].name, "language");
  EXPECT_EQ((*form)[1].data, "tr");

  // What was heard is reported, then asked like a typed message.
  ASSERT_FALSE(frames.empty());
  // Being the first frame after the stop, voice.detected must come before any frame of the answer
  // itself.
  const json& detected = frames.front();
  EXPECT_EQ(detected["type"], "voice.detected");
  EXPECT_EQ(detected["replyTo"], "v-stop");
  EXPECT_EQ(detected["conversationId"], conv);
  EXPECT_EQ(detected["payload"]["conversationId"], conv);
  EXPECT_EQ(detected["payload"]["text"], "Saat kaç oldu?");
  EXPECT_EQ(detected["payload"]["sent"], true);
  // The fallback of -1 makes a missing duration fail the check, while a duration of 0 passes, as
  // the fake may answer within a millisecond.
  EXPECT_GE(detected["payload"].value("durationMs", -1), 0);
  const auto asked = ollama_.Bodies("/api/chat");
  ASSERT_FALSE(asked.empty());
  // Only the last message of the request is compared, since others may stand before the question.
  EXPECT_EQ(asked[0]["messages"].back()["content"], "Saat kaç oldu?") << asked[0].dump();

  // The turn answers the stop frame; the speech frames answer nothing.
  std::string message_id, streamed;
  std::vector<json> audio;
  // Sorts the frames in one pass: tts. frames are checked and skipped by the continue, so the
  // replyTo check below covers the rest, voice.detected included. The message id kept from
  // assistant.thinking is what the speech frames must name later.
  for (const json& f : frames) {
    const std::string type = f["type"];
    if (type.starts_with("tts.")) {
      EXPECT_FALSE(f.contains("replyTo")) << f.dump();
      EXPECT_EQ(f["conversationId"], conv);
      if (type == "tts.audio") audio.push_back(f);
      continue;
    }
    EXPECT_EQ(f["replyTo"], "v-stop") << f.dump();
    if (type == "assistant.thinking") message_id = f["payload"].value("messageId", "");
    if (type == "assistant.text.delta") streamed += f["payload"].value("delta", "");
  }
  EXPECT_EQ(streamed, "Merhaba! Saat on iki. Başka bir şey?");
  ASSERT_FALSE(message_id.empty());

  // One piece per sentence, spoken and sent in order.
  const std::vector<std::string> sentences = {"Merhaba!", "Saat on iki.", "Başka bir şey?"};
  EXPECT_EQ(piper.Texts(), sentences);
  ASSERT_EQ(audio.size(), sentences.size());
  std::int64_t bytes = 0;
  // The index counts from 0 in the order of the sentences. The byte total is summed over the
  // decoded audio, not its longer base64 text, and must equal the figure in tts.done.
  for (std::size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i]["payload"]["index"], i);
    EXPECT_EQ(audio[i]["payload"]["messageId"], message_id);
    EXPECT_EQ(audio[i]["payload"]["mime"], "audio/wav");
    EXPECT_EQ(decoded(audio[i]), FakeSpeechEngine::AudioOf(sentences[i]));
    bytes += static_cast<std::int64_t>(decoded(audio[i]).size());
  }
  // Speech follows the text it speaks and ends after the answer does.
  const json& done = frames.back();
  EXPECT_EQ(done["payload"]["messageId"], message_id);
  EXPECT_EQ(done["payload"]["sentences"], 3);
  EXPECT_EQ(done["payload"]["bytes"], bytes);
  EXPECT_TRUE(done["payload"].contains("durationMs"));
  EXPECT_FALSE(done["payload"].contains("stopped"));
  // With the final text as the last frame its index would be size - 1 and the check would fail, so
  // this holds only if something, the tts.done, comes after it.
  EXPECT_LT(indexOf(frames, "assistant.text.final"), frames.size() - 1) << json(frames).dump();

  // Piper was found at its second endpoint, once per piece.
  const auto requests = piper.Requests();
  // Three sentences with two tries each make six requests: /synthesize is tried first and /api/tts
  // then takes the text. The fake's list of texts still holds each sentence once.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].path, "/synthesize");
  EXPECT_EQ(requests[1].path, "/api/tts");
  EXPECT_EQ(requests[1].body, R"({"text":"Merhaba!","voice":"tr_TR-test"})");
}

// A start and a stop may come without a payload (the conversation is the envelope's): the stop
// ends the recording, which is transcribed and asked like a typed message.
TEST_F(VoiceTest, StartAndStopWithoutAPayloadTranscribeTheRecording) {
  ollama_.ScriptChat({Chunk("On iki."), Done(12, 3)});
  StartServer({{"STT_URL", stt_.URL("/inference")}});
  const std::string conv = CreateConversation();
  ASSERT_FALSE(conv.empty());
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  // The start names no mime type here, and the recording is still opened and answered with a state
  // frame.
  auto started = Exchange(*ws, {frame("voice.start", "v-start", conv), audioFrame(conv, "ses")});
  ASSERT_EQ(started.size(), 1u) << json(started).dump();
  EXPECT_EQ(started[0]["type"], "conversation.state");
  ASSERT_TRUE(ws->SendText(frame("voice.stop", "v-stop", conv).dump()));
  auto detected = ReadUntil(*ws, "voice.detected");
  ASSERT_TRUE(detected.has_value()) << proc_->Stdout();
  EXPECT_EQ((*detected)["replyTo"], "v-stop");
  EXPECT_EQ((*detected)["payload"]["text"], "Saat kaç oldu?");
  auto final = ReadUntil(*ws, "assistant.text.final");
  ASSERT_TRUE(final.has_value()) << proc_->Stdout();
  EXPECT_EQ((*final)["payload"]["content"], "On iki.");
  ASSERT_EQ(stt_.Requests().size(), 1u);
  const auto form = testing::ParseMultipart(stt_.Requests()[0]);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ((*form)[0].data, "ses");
}

TEST_F(VoiceTest, StopInTheMiddleCutsTheSpeechShort) {
  FakeSpeechEngine speech(FakeSpeechEngine::Style::kOpenAI);
  // Texts are counted from 0, so "Bir." is answered and the engine holds back from "İki." on. This
  // gives the stop a piece in progress to cut, without relying on timing.
  speech.HoldFrom(1);
  ollama_.ScriptChat({Chunk("Bir. İki. Üç. Dört."), Done(12, 3)});
  StartServer({{"STT_PROVIDER", "openai"},
               {"STT_URL", stt_.URL("/v1/audio/transcriptions")},
               {"STT_API_KEY", "stt-anahtar"},
               {"TTS_URL", speech.URL()},
               {"TTS_API_KEY", "tts-anahtar"},
               {"TTS_FORMAT", "opus"}});
  const std::string conv = CreateConversation();
  ASSERT_FALSE(conv.empty());
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(Exchange(*ws, {frame("tts.mode", "t1", conv, {{"enabled", true}})}).empty());
  // The stop frame's turn is what is wanted here; the answer to the start is covered by the first
  // test and is dropped.
  Speak(*ws, conv, "audio/webm;codecs=opus", {"a", "b", "c"}, "v-stop");

  auto first = ReadUntil(*ws, "tts.audio");
  ASSERT_TRUE(first.has_value()) << proc_->Stdout();
  EXPECT_EQ((*first)["payload"]["index"], 0);
  // The opus format asked for in TTS_FORMAT is announced to the client as audio/ogg.
  EXPECT_EQ((*first)["payload"]["mime"], "audio/ogg");
  EXPECT_EQ(decoded(*first), FakeSpeechEngine::AudioOf("Bir."));
  // The second piece is being spoken when the client stops it.
  ASSERT_TRUE(speech.WaitForTexts(2, 20s));
  auto after = Exchange(*ws, {frame("tts.stop", "s1", conv)});
  // The text of the answer runs on independently of its speech, so its frames may fall into the
  // same exchange. Only the speech frames are counted: one tts.done and no audio for the held
  // piece.
  std::erase_if(after, [](const json& f) { return !f.value("type", "").starts_with("tts."); });
  ASSERT_EQ(after.size(), 1u) << json(after).dump();
  EXPECT_EQ(after[0]["type"], "tts.done");
  EXPECT_EQ(after[0]["conversationId"], conv);
  EXPECT_FALSE(after[0].contains("replyTo"));  // speech frames name the conversation only
  EXPECT_EQ(after[0]["payload"]["stopped"], true);
  // Nothing more is spoken, even once the engine would answer.
  speech.Release();
  // An exchange without frames is just a ping, so it gathers whatever the released engine might
  // have set off.
  for (const json& f : Exchange(*ws, {})) EXPECT_NE(f["type"], "tts.audio") << f.dump();
  // The answer has four sentences, but the engine was asked for two: the third and fourth were
  // dropped before being sent.
  EXPECT_EQ(speech.Texts().size(), 2u);

  const auto upload = stt_.Requests().at(0);
  EXPECT_EQ(upload.Header("Authorization"), "Bearer stt-anahtar");
  const auto form = testing::ParseMultipart(upload);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ((*form)[0].filename, "audio.webm");
  EXPECT_EQ((*form)[0].data, "abc");
  // With the openai provider the second field is the model, where the first test found the
  // language.
  EXPECT_EQ((*form)[1].name, "model");
  EXPECT_EQ((*form)[1].data, "whisper-1");
  const auto spoken = speech.Requests().at(0);
  EXPECT_EQ(spoken.Header("Authorization"), "Bearer tts-anahtar");
  // The body is compared as one string, so the order of its fields counts too. This test sets
  // neither model nor voice, so both are what the server falls back on.
  EXPECT_EQ(spoken.body,
            R"({"input":"Bir.","model":"tts-1","response_format":"opus","voice":"alloy"})");
}

// The lone number that ends an answer reads as nothing once made plain (its "7." goes as a list
// number): it is passed over, and the answer's speech still ends with its done.
TEST_F(VoiceTest, AnAnswerEndingInALoneNumberEndsItsSpeechWithDone) {
  FakeSpeechEngine speech(FakeSpeechEngine::Style::kOpenAI);
  ollama_.ScriptChat({Chunk("Toplam şöyle. Cevap: 7"), Done(12, 3)});
  StartServer({{"TTS_URL", speech.URL()}});
  const std::string conv = CreateConversation();
  ASSERT_FALSE(conv.empty());
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(Exchange(*ws, {frame("tts.mode", "t1", conv, {{"enabled", true}})}).empty());
  ASSERT_TRUE(ws->SendText(TextMessage("q", conv, "Kaç eder?").dump()));

  // The answer's speech ends with a done or an error, whichever comes.
  std::vector<json> frames;
  // ReadUntil waits for a single type, so the frames are read by hand here: an error ends the loop
  // at once and is shown by the next check, instead of running into a time-out.
  for (;;) {
    auto text = ws->ReadText(20s);
    ASSERT_TRUE(text.has_value()) << json(frames).dump() << proc_->Stdout();
    frames.push_back(json::parse(*text, nullptr, false));
    const std::string type = frames.back().value("type", "");
    if (type == "tts.done" || type == "error") break;
  }
  const json& end = frames.back();
  ASSERT_EQ(end["type"], "tts.done") << end.dump();
  EXPECT_EQ(end["conversationId"], conv);
  EXPECT_EQ(end["payload"]["sentences"], 2);
  EXPECT_FALSE(end["payload"].contains("stopped"));
  // The 7 reaches the engine in neither text, and the indices 0 and 1 below leave no gap for the
  // piece passed over.
  EXPECT_EQ(speech.Texts(), (std::vector<std::string>{"Toplam şöyle.", "Cevap:."}));
  std::vector<std::int64_t> indices;
  for (const json& f : frames) {
    if (f.value("type", "") == "tts.audio") indices.push_back(f["payload"].value("index", -1));
  }
  EXPECT_EQ(indices, (std::vector<std::int64_t>{0, 1}));
}

TEST_F(VoiceTest, FailuresAreReportedAndTheSessionGoesOn) {
  FakeSpeechEngine speech(FakeSpeechEngine::Style::kPiper);
  // The limits are small so that the cases stay short: nine bytes are already too many for a limit
  // of 8, and a hanging engine is given up after 300 ms.
  StartServer({{"STT_URL", stt_.URL("/inference")},
               {"STT_MAX_BYTES", "8"},
               {"STT_TIMEOUT", "300ms"},
               {"TTS_URL", speech.URL()},
               {"TTS_PROVIDER", "piper"},
               {"TTS_TIMEOUT", "300ms"}});
  const std::string conv = CreateConversation();
  ASSERT_FALSE(conv.empty());
  auto ws = DialWS();
  ASSERT_TRUE(ws);

  // One row of the table: the frames to send, the engine's reply if the recording should get that
  // far, and the error expected. An empty engine means that the case must fail before
  // transcription.
  struct Case {
    const char* name;
    std::vector<json> frames;
    std::optional<FakeTranscriber::Reply> engine;
    std::string code, message;
    bool retryable = false;
  };
  // The frame each case fails on has the id "e", either this stop or the bad audio frame, so one
  // replyTo check fits all rows.
  const json start = frame("voice.start", "s", conv, {{"mime", "audio/ogg"}});
  const json stop = frame("voice.stop", "e", conv, json::object());
  // In the third case 5 + 4 = 9 bytes pass the limit of 8, and the error answers the stop, not the
  // piece that went over. The cases share one connection and conversation, so each also shows that
  // the failure before it left nothing in the way of a new start.
  const std::vector<Case> cases = {
      {"unpadded base64",
       {start, frame("voice.audio", "e", conv, {{"data", "bm90IGJhc2U2NA"}})},
       {}, "bad_request", "ses verisi base64 değil"},
      {"empty recording", {start, stop}, {}, "bad_request", "ses kaydı boş"},
      {"too many bytes", {start, audioFrame(conv, "12345"), audioFrame(conv, "6789"), stop},
       {}, "too_large", "ses kaydı çok uzun"},
      {"engine fails", {start, audioFrame(conv, "ses"), stop},
       FakeTranscriber::Failure(500, "motor çöktü"), "llm_error",
       "konuşma tanıma motoru yanıt vermedi", true},
      {"engine hangs past its time-out", {start, audioFrame(conv, "ses"), stop},
       FakeTranscriber::Hang(), "llm_error", "konuşma tanıma motoru yanıt vermedi",
       true},
  };
  for (const Case& c : cases) {
    // The reply is queued before the frames are sent, so it is in place when the stop sets off the
    // upload.
    if (c.engine) stt_.Queue(*c.engine);
    for (const json& f : c.frames) ASSERT_TRUE(ws->SendText(f.dump()));
    auto err = ReadUntil(*ws, "error");
    ASSERT_TRUE(err.has_value()) << c.name << proc_->Stdout();
    EXPECT_EQ((*err)["replyTo"], "e") << c.name;
    EXPECT_EQ((*err)["conversationId"], conv) << c.name;
    EXPECT_EQ((*err)["payload"]["code"], c.code) << c.name;
    EXPECT_EQ((*err)["payload"]["message"], c.message) << c.name;
    EXPECT_EQ((*err)["payload"].value("retryable", false), c.retryable) << c.name;
  }
  // Only the recordings worth transcribing reached the engine.
  EXPECT_EQ(stt_.Requests().size(), 2u);
  EXPECT_TRUE(proc_->WaitForOutput("ses tanınmadı", 20s));

  // A speech engine that hangs, then one that fails: each spoken answer ends in one error.
  ASSERT_TRUE(Exchange(*ws, {frame("tts.mode", "t1", conv, {{"enabled", true}})}).empty());
  // Holding from the first text keeps the engine silent past the 300 ms of TTS_TIMEOUT.
  speech.HoldFrom(0);
  for (const char* step : {"hangs", "fails"}) {
    if (std::string(step) == "fails") {
      // The failure is set before the hold is released, so the engine has it in place once it
      // answers again.
      speech.FailWith(500, "patladı");
      speech.Release();
    }
    // Each step talks in a new conversation while tts.mode was sent for another one, so spoken
    // answers hold for the whole session.
    const std::string turn_conv = CreateConversation();
    ASSERT_TRUE(ws->SendText(TextMessage("q", turn_conv, "Merhaba").dump()));
    std::vector<json> frames;
    auto err = ReadUntil(*ws, "error", &frames);
    ASSERT_TRUE(err.has_value()) << step << proc_->Stdout();
    EXPECT_EQ((*err)["conversationId"], turn_conv) << step;
    EXPECT_FALSE(err->contains("replyTo")) << step;
    EXPECT_EQ((*err)["payload"]["code"], "llm_error") << step;
    EXPECT_EQ((*err)["payload"]["message"], "ses motoru yanıt vermedi") << step;
    EXPECT_EQ((*err)["payload"]["retryable"], true) << step;
    EXPECT_EQ(indexOf(frames, "tts.done"), frames.size()) << step;
    // Text and speech run side by side, so the error may come before the final text. Reading up to
    // the final text here keeps it from turning up in the next step's frames.
    if (indexOf(frames, "assistant.text.final") == frames.size()) {
      ASSERT_TRUE(ReadUntil(*ws, "assistant.text.final").has_value()) << step;
    }
  }
  EXPECT_TRUE(proc_->WaitForOutput("ses üretilemedi", 20s));
}

}  // namespace
}  // namespace kuvo::e2e
