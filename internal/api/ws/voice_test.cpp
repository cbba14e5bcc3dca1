// Voice input and spoken output of a session, with in-process speech engines.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/ws/hub.hpp"
#include "internal/api/ws/test_fakes.hpp"
#include "internal/api/ws/voice.hpp"
#include "pkg/base64/base64.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/log/log.hpp"
#include "testing/fake_speech.hpp"

namespace kuvo::ws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ClientFrame;
using testing::FakeAgent;
using testing::FakeConn;
using testing::Served;
using testing::TurnFrame;
using FakeSpeechEngine = ::kuvo::testing::FakeSpeechEngine;

// A held recognizer waits in Transcribe until released or cancelled, except for the audio
// kPasses, counting how many transcriptions it holds at once.
class FakeRecognizer : public stt::Recognizer {
 public:
  static constexpr std::string_view kPasses = "geçer";

  Result<std::string> Transcribe(const Context& ctx, std::string_view audio,
                                 std::string_view) override {
    std::unique_lock lock(mu);
    heard = std::string(audio);
    if (!held || audio == kPasses) return reply;
    most = std::max(most, ++in);
    cv.notify_all();
    while (held && !ctx.Done()) cv.wait_for(lock, 5ms);
    --in;
    return reply;
  }
  bool WaitIn(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return in >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
  }
  std::mutex mu;
  std::condition_variable cv;
  Result<std::string> reply = std::string("merhaba\n dünya");
  std::string heard;
  bool held = false;
  int in = 0;
  int most = 0;
};

// Speaks "ses:" plus the text; a held synthesizer waits in Speak until released or cancelled,
// except for the text kPasses, counting how many pieces it holds at once.
class FakeSynth : public tts::Synthesizer {
 public:
  static constexpr std::string_view kPasses = "Geçer.";

  Result<tts::Speech> Speak(const Context& ctx, std::string_view text) override {
    std::unique_lock lock(mu);
    spoken.emplace_back(text);
    cv.notify_all();
    if (held && text != kPasses) {
      most = std::max(most, ++in);
      while (held && !ctx.Done()) cv.wait_for(lock, 5ms);
      --in;
    }
    if (ctx.Done()) return Fail(errors::WithCause("iptal", tts::ErrEngine));
    if (fail) return Fail(errors::WithCause("tts: ses motoru yanıt vermedi: HTTP 500", tts::ErrEngine));
    return tts::Speech{"ses:" + std::string(text), "audio/wav"};
  }
  bool WaitSpoken(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return spoken.size() >= n; });
  }
  bool WaitIn(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return in >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> spoken;
  bool held = false;
  bool fail = false;
  int in = 0;
  int most = 0;
};

// A turn that streams a scripted answer, or with echo the text it was asked, and ends with the
// given final status.
struct ScriptedAnswer {
  std::vector<std::string> deltas;
  bool echo = false;
  std::string status = "complete";
  std::mutex mu;
  std::vector<std::string> texts;  // what the turns were asked

  FakeAgent::Turn Turn() {
    return [this](const Context&, const agent::Emit& emit, const agent::Input& in) {
      std::vector<std::string> answer;
      std::string ends;
      {
        std::lock_guard lock(mu);
        texts.push_back(in.Payload.Text);
        answer = echo ? std::vector<std::string>{in.Payload.Text} : deltas;
        ends = status;
      }
      emit(TurnFrame(in, protocol::kServerAssistantThinking, json::object({{"messageId", "m1"}})));
      for (const auto& d : answer) {
        emit(TurnFrame(in, protocol::kServerAssistantTextDelta,
                       json::object({{"messageId", "m1"}, {"delta", d}})));
      }
      emit(TurnFrame(in, protocol::kServerAssistantTextFinal,
                     json::object({{"messageId", "m1"}, {"status", ends}})));
    };
  }
};

class VoiceTest : public ::testing::TestWithParam<Served> {
 protected:
  void TearDown() override { testing::EndAll(hub_, conns_, threads_); }

  void MakeHub(bool with_stt, bool with_tts, stt::Limits lim = {}) {
    hub_ = NewHub(std::make_shared<FakeAgent>(answer_.Turn()), capture_.logger, {});
    std::shared_ptr<tts::Synthesizer> synth = engine_;
    if (!synth) synth = synth_;
    hub_->SetSpeech(with_stt ? std::make_shared<stt::Service>(rec_, lim) : nullptr,
                    with_tts ? synth : nullptr);
  }

  // group: the client's address group.
  std::shared_ptr<FakeConn> Connect(const std::string& group = {},
                                    const std::string& user = "u1") {
    auto conn = std::make_shared<FakeConn>();
    conns_.push_back(conn);
    threads_.emplace_back([how = GetParam(), hub = hub_, conn, group, user] {
      testing::Serve(how, hub, conn, user, std::nullopt, group);
    });
    return conn;
  }

  // The frames answering one message, up to the pong of a ping sent after it.
  std::vector<json> Exchange(FakeConn& conn, const std::string& msg) {
    conn.Push(msg);
    conn.Push(ClientFrame("ping", "işaret"));
    std::vector<json> out;
    for (auto f = conn.Next(); f; f = conn.Next()) {
      if ((*f)["type"] == "pong") return out;
      out.push_back(*f);
    }
    ADD_FAILURE() << "no pong";
    return out;
  }

  void SpeechOn(FakeConn& conn) {
    EXPECT_TRUE(Exchange(conn, ClientFrame("tts.mode", "t", "", json{{"enabled", true}})).empty());
  }

  log::Capture capture_ = log::NewCaptureLogger();
  ScriptedAnswer answer_;
  std::shared_ptr<FakeRecognizer> rec_ = std::make_shared<FakeRecognizer>();
  std::shared_ptr<FakeSynth> synth_ = std::make_shared<FakeSynth>();
  // Speaks in place of synth_ when set: a real client of an engine, which speaks plain text.
  std::shared_ptr<tts::Synthesizer> engine_;
  std::shared_ptr<Hub> hub_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::vector<std::thread> threads_;
};

json audio(std::string_view bytes) { return json{{"data", base64::Encode(bytes)}}; }

TEST_P(VoiceTest, RecordingBecomesAChatTurn) {
  MakeHub(true, false);
  auto conn = Connect();
  auto started = Exchange(*conn, ClientFrame("voice.start", "v1", "", json{{"conversationId", "c9"},
                                                                          {"mime", "audio/webm"}}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["type"], "conversation.state");
  EXPECT_EQ(started[0]["conversationId"], "c9");
  EXPECT_EQ(started[0]["replyTo"], "v1");
  EXPECT_EQ(started[0]["payload"]["state"], "THINKING");
  for (std::string_view piece : {"bir", "iki", "üç"}) {
    EXPECT_TRUE(Exchange(*conn, ClientFrame("voice.audio", "a", "c9", audio(piece))).empty());
  }
  conn->Push(ClientFrame("voice.stop", "v2", "c9", json::object()));
  auto detected = conn->NextOf("voice.detected");
  ASSERT_TRUE(detected);
  EXPECT_EQ((*detected)["replyTo"], "v2");
  EXPECT_EQ((*detected)["payload"]["text"], "merhaba dünya");
  EXPECT_EQ((*detected)["payload"]["sent"], true);
  EXPECT_TRUE((*detected)["payload"].contains("durationMs"));
  auto final = conn->NextOf("assistant.text.final");
  ASSERT_TRUE(final);
  EXPECT_EQ((*final)["replyTo"], "v2");
  EXPECT_EQ((*final)["conversationId"], "c9");
  EXPECT_EQ(rec_->heard, "birikiüç");
  std::lock_guard lock(answer_.mu);
  EXPECT_EQ(answer_.texts, std::vector<std::string>{"merhaba dünya"});
}

// Every field of a start's and a stop's payload may be left out, so a frame without a payload
// reads as one with an empty payload: the stop ends the recording and its text becomes a turn.
TEST_P(VoiceTest, StartAndStopWithoutAPayload) {
  MakeHub(true, false);
  auto conn = Connect();
  auto started = Exchange(*conn, ClientFrame("voice.start", "v1", "c9"));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["type"], "conversation.state");
  EXPECT_EQ(started[0]["conversationId"], "c9");
  EXPECT_EQ(started[0]["replyTo"], "v1");
  EXPECT_TRUE(Exchange(*conn, ClientFrame("voice.audio", "a", "c9", audio("kayıt"))).empty());
  conn->Push(ClientFrame("voice.stop", "v2", "c9"));
  auto detected = conn->NextOf("voice.detected");
  ASSERT_TRUE(detected);
  EXPECT_EQ((*detected)["replyTo"], "v2");
  EXPECT_EQ((*detected)["conversationId"], "c9");
  EXPECT_EQ((*detected)["payload"]["text"], "merhaba dünya");
  EXPECT_EQ((*detected)["payload"]["sent"], true);
  auto final = conn->NextOf("assistant.text.final");
  ASSERT_TRUE(final);
  EXPECT_EQ((*final)["replyTo"], "v2");
  EXPECT_EQ(rec_->heard, "kayıt");
  {
    std::lock_guard lock(answer_.mu);
    EXPECT_EQ(answer_.texts, std::vector<std::string>{"merhaba dünya"});
  }
  // The recording was taken: another stop finds none.
  conn->Push(ClientFrame("voice.stop", "v3", "c9"));
  auto err = conn->NextOf("error");
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["replyTo"], "v3");
  EXPECT_EQ((*err)["payload"]["message"], "kayıt başlatılmamış");
}

TEST_P(VoiceTest, AnEmptyTranscriptStartsNoTurn) {
  rec_->reply = std::string(" \n ");
  MakeHub(true, false);
  auto conn = Connect();
  Exchange(*conn, ClientFrame("voice.start", "v1", "c1", json::object()));
  Exchange(*conn, ClientFrame("voice.audio", "a", "c1", audio("x")));
  conn->Push(ClientFrame("voice.stop", "v2", "c1", json::object()));
  auto detected = conn->NextOf("voice.detected");
  ASSERT_TRUE(detected);
  EXPECT_EQ((*detected)["payload"]["sent"], false);
  EXPECT_FALSE((*detected)["payload"].contains("text"));
  EXPECT_TRUE(Exchange(*conn, ClientFrame("ping")).empty());
  std::lock_guard lock(answer_.mu);
  EXPECT_TRUE(answer_.texts.empty());
}

TEST_P(VoiceTest, VoiceInputErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string frame;
    std::string code, message;
    bool retryable = false;
    Result<std::string> engine = std::string("metin");
  };
  const json start = json{{"mime", "audio/wav"}};
  const std::vector<Case> cases = {
      {"audio without payload", {}, ClientFrame("voice.audio", "e", "c1"), "bad_request",
       "voice.audio payload'ı geçersiz"},
      {"start with a payload of another shape", {}, ClientFrame("voice.start", "e", "c1", json(5)),
       "bad_request", "voice.start payload'ı geçersiz"},
      {"stop with a payload of another shape", {},
       ClientFrame("voice.stop", "e", "c1", json{{"conversationId", 5}}), "bad_request",
       "voice.stop payload'ı geçersiz"},
      {"audio not base64", {}, ClientFrame("voice.audio", "e", "c1", json{{"data", "%%%"}}),
       "bad_request", "ses verisi base64 değil"},
      {"stop without start", {}, ClientFrame("voice.stop", "e", "c1", json::object()),
       "bad_request", "kayıt başlatılmamış"},
      {"empty recording", {ClientFrame("voice.start", "s", "c1", start)},
       ClientFrame("voice.stop", "e", "c1", json::object()), "bad_request", "ses kaydı boş"},
      {"too many bytes",
       {ClientFrame("voice.start", "s", "c1", start),
        ClientFrame("voice.audio", "a", "c1", audio("12345678"))},
       ClientFrame("voice.stop", "e", "c1", json::object()), "too_large", "ses kaydı çok uzun"},
      {"engine fails",
       {ClientFrame("voice.start", "s", "c1", start),
        ClientFrame("voice.audio", "a", "c1", audio("1"))},
       ClientFrame("voice.stop", "e", "c1", json::object()), "llm_error",
       "konuşma tanıma motoru yanıt vermedi", true,
       Fail(errors::WithCause("stt: konuşma tanıma motoru yanıt vermedi: HTTP 500", stt::ErrEngine))},
  };
  MakeHub(true, false, stt::Limits{30, 4});
  auto conn = Connect();
  for (const Case& c : cases) {
    {
      std::lock_guard lock(rec_->mu);
      rec_->reply = c.engine;
    }
    for (const auto& m : c.before) Exchange(*conn, m);
    conn->Push(c.frame);
    auto err = conn->NextOf("error");
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ((*err)["replyTo"], "e") << c.name;
    EXPECT_EQ((*err)["conversationId"], "c1") << c.name;
    EXPECT_EQ((*err)["payload"]["code"], c.code) << c.name;
    EXPECT_EQ((*err)["payload"]["message"], c.message) << c.name;
    EXPECT_EQ((*err)["payload"].value("retryable", false), c.retryable) << c.name;
  }
}

// Transcriptions run on the frame threads of their socket's caller: one address's hold at most
// its share, the socket reading its next frames only once its transcription has started (so
// the next recording never replaces one not yet taken), and another address's recording is
// transcribed meanwhile.
TEST_P(VoiceTest, TranscriptionsHoldOnlyTheirCallersShareOfThreads) {
  rec_->held = true;
  rec_->reply = std::string(" ");  // nothing heard: no chat turn follows
  MakeHub(true, false);
  const int share = limits::kWsFrameThreadsPerAddress;
  const int recordings = share + 3;
  auto conn = Connect("adres-1");
  for (int i = 0; i < recordings; ++i) {
    const std::string n = std::to_string(i);
    conn->Push(ClientFrame("voice.start", "b" + n, "c1", json::object()));
    conn->Push(ClientFrame("voice.audio", "a" + n, "c1", audio("ses " + n)));
    conn->Push(ClientFrame("voice.stop", "s" + n, "c1", json::object()));
  }
  ASSERT_TRUE(rec_->WaitIn(share)) << rec_->in;

  auto other = Connect("adres-2");
  Exchange(*other, ClientFrame("voice.start", "b", "c2", json::object()));
  Exchange(*other, ClientFrame("voice.audio", "a", "c2", audio(FakeRecognizer::kPasses)));
  other->Push(ClientFrame("voice.stop", "s", "c2", json::object()));
  auto detected = other->NextOf("voice.detected");
  ASSERT_TRUE(detected);
  EXPECT_EQ((*detected)["replyTo"], "s");

  rec_->Release();
  std::set<std::string> answered;
  while (answered.size() < static_cast<std::size_t>(recordings)) {
    auto f = conn->NextOf("voice.detected");
    ASSERT_TRUE(f) << answered.size() << " answered";
    answered.insert((*f)["replyTo"].get<std::string>());
  }
  std::lock_guard lock(rec_->mu);
  EXPECT_EQ(rec_->most, share);
}

TEST_P(VoiceTest, FeaturesOffWithoutEngines) {
  MakeHub(false, false);
  auto conn = Connect();
  struct Case {
    std::string frame, message;
  };
  for (const Case& c :
       {Case{ClientFrame("voice.start", "1", "c1", json::object()),
             "sesli giriş yapılandırılmamış (STT_URL)"},
        Case{ClientFrame("voice.audio", "2", "c1", audio("x")), "sesli giriş yapılandırılmamış"},
        Case{ClientFrame("voice.stop", "3", "c1", json::object()), "sesli giriş yapılandırılmamış"},
        Case{ClientFrame("tts.mode", "4", "c1", json{{"enabled", true}}),
             "sesli çıkış yapılandırılmamış (TTS_URL)"}}) {
    auto got = Exchange(*conn, c.frame);
    ASSERT_EQ(got.size(), 1u) << c.frame;
    EXPECT_EQ(got[0]["payload"]["code"], "not_implemented");
    EXPECT_EQ(got[0]["payload"]["message"], c.message);
  }
  EXPECT_TRUE(Exchange(*conn, ClientFrame("tts.stop")).empty());
}

// The tts.audio frames and the tts.done that follow, up to that done.
std::vector<json> SpeechFrames(FakeConn& conn) {
  std::vector<json> out;
  for (auto f = conn.Next(); f; f = conn.Next()) {
    const std::string type = (*f)["type"];
    if (type.starts_with("tts.") || type == "error") out.push_back(*f);
    if (type == "tts.done" || type == "error") return out;
  }
  ADD_FAILURE() << "no tts.done";
  return out;
}

TEST_P(VoiceTest, SpeaksTheAnswerSentenceBySentence) {
  answer_.deltas = {"Merhaba! Nasıl", "sın? İyi", "yim sağ ol", "."};
  MakeHub(false, true);
  auto conn = Connect();
  SpeechOn(*conn);
  conn->Push(ClientFrame("text.message", "q1", "c1", json{{"text", "selam"}}));
  auto frames = SpeechFrames(*conn);
  ASSERT_EQ(frames.size(), 4u);
  const std::vector<std::string> want = {"Merhaba!", "Nasılsın?", "İyiyim sağ ol."};
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const json& f = frames[i];
    EXPECT_EQ(f["type"], "tts.audio");
    EXPECT_EQ(f["conversationId"], "c1");
    EXPECT_FALSE(f.contains("replyTo"));
    EXPECT_EQ(f["payload"]["messageId"], "m1");
    EXPECT_EQ(f["payload"]["index"], i);
    EXPECT_EQ(f["payload"]["mime"], "audio/wav");
    auto data = base64::Decode(f["payload"]["data"].get<std::string>());
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "ses:" + want[i]);
    bytes += static_cast<std::int64_t>(data->size());
  }
  const json& done = frames[3]["payload"];
  EXPECT_EQ(done["messageId"], "m1");
  EXPECT_EQ(done["sentences"], 3);
  EXPECT_EQ(done["bytes"], bytes);
  EXPECT_FALSE(done.contains("stopped"));
  // Right after a finished answer, a stop still reports the speaker it clears. (The turn's
  // final frame may still be on its way, so only speech frames count.)
  auto stop = [&] {
    std::vector<json> out;
    for (json& f : Exchange(*conn, ClientFrame("tts.stop", "s", "c1"))) {
      if (f["type"] != "assistant.text.final") out.push_back(std::move(f));
    }
    return out;
  };
  auto stopped = stop();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["payload"]["stopped"], true);
  EXPECT_TRUE(stop().empty());
}

// A sentence that reads as nothing once made plain, such as the lone number that ends an answer
// (its "7." goes as a list number), is passed over as a blank one is: it takes no index, the
// rest of the answer is spoken and its speech ends with its done, not with an error.
TEST_P(VoiceTest, ASentenceThatReadsAsNothingIsPassedOver) {
  FakeSpeechEngine engine(FakeSpeechEngine::Style::kOpenAI);
  engine_ = tts::NewOpenAI({.URL = engine.URL()});
  MakeHub(false, true);
  auto conn = Connect();
  SpeechOn(*conn);
  struct Case {
    std::vector<std::string> deltas;
    std::vector<std::string> spoken;  // what the engine is asked, in order
  };
  const std::vector<Case> cases = {
      {{"Cevap: 7"}, {"Cevap:."}},
      {{"Sayalım. Bir, iki", "\n3"}, {"Sayalım.", "Bir, iki."}},
      {{"Cevap: 7. Başka", " soru?"}, {"Cevap:.", "Başka soru?"}},
      {{"7"}, {}},
  };
  std::size_t asked = 0;
  for (std::size_t turn = 0; turn < cases.size(); ++turn) {
    const Case& c = cases[turn];
    {
      std::lock_guard lock(answer_.mu);
      answer_.deltas = c.deltas;
    }
    conn->Push(ClientFrame("text.message", "q", "c1", json{{"text", "selam"}}));
    auto frames = SpeechFrames(*conn);
    ASSERT_EQ(frames.size(), c.spoken.size() + 1) << turn << json(frames).dump();
    std::int64_t bytes = 0;
    for (std::size_t i = 0; i < c.spoken.size(); ++i) {
      ASSERT_EQ(frames[i]["type"], "tts.audio") << turn << frames[i].dump();
      EXPECT_EQ(frames[i]["payload"]["index"], i) << turn;
      auto data = base64::Decode(frames[i]["payload"].value("data", ""));
      ASSERT_TRUE(data) << turn;
      EXPECT_EQ(*data, FakeSpeechEngine::AudioOf(c.spoken[i])) << turn;
      bytes += static_cast<std::int64_t>(data->size());
    }
    const json& done = frames.back();
    ASSERT_EQ(done["type"], "tts.done") << turn << done.dump();
    EXPECT_EQ(done["conversationId"], "c1") << turn;
    EXPECT_EQ(done["payload"]["messageId"], "m1") << turn;
    EXPECT_EQ(done["payload"]["sentences"], c.spoken.size()) << turn;
    EXPECT_EQ(done["payload"]["bytes"], bytes) << turn;
    // The engine was never asked for what reads as nothing.
    const std::vector<std::string> texts = engine.Texts();
    ASSERT_EQ(texts.size(), asked + c.spoken.size()) << turn;
    EXPECT_TRUE(std::equal(c.spoken.begin(), c.spoken.end(), texts.begin() + asked)) << turn;
    asked = texts.size();
  }
  EXPECT_FALSE(capture_.sink->Contains("ses üretilemedi"));
}

TEST_P(VoiceTest, SpeechNeverRunsAheadOfTheAnswer) {
  // The speaker is quick and idle when the final frame comes, so its audio races the delta it
  // speaks and its done races the final frame, unless each frame is out before speech hears of
  // it. The race is lost rarely; several turns give it the chance.
  answer_.deltas = {"Bir. "};
  MakeHub(false, true);
  auto conn = Connect();
  SpeechOn(*conn);
  for (int turn = 0; turn < 20; ++turn) {
    conn->Push(ClientFrame("text.message", "q", "c" + std::to_string(turn),
                           json{{"text", "selam"}}));
    std::vector<std::string> order;
    for (auto f = conn->Next(); f; f = conn->Next()) {
      order.push_back((*f)["type"]);
      if (order.back() == "tts.done") break;
    }
    auto at = [&](std::string_view type) { return std::ranges::find(order, type) - order.begin(); };
    EXPECT_LT(at("assistant.text.delta"), at("tts.audio")) << "turn " << turn;
    EXPECT_LT(at("assistant.text.final"), at("tts.done")) << "turn " << turn;
    ASSERT_LT(at("tts.done"), std::ssize(order)) << "turn " << turn;
  }
}

TEST_P(VoiceTest, StopCutsTheSpeakingShort) {
  answer_.deltas = {"Bir. İki. Üç. "};
  synth_->held = true;
  MakeHub(false, true);
  auto conn = Connect();
  SpeechOn(*conn);
  conn->Push(ClientFrame("text.message", "q1", "c1", json{{"text", "selam"}}));
  ASSERT_TRUE(conn->NextOf("assistant.text.final"));
  ASSERT_TRUE(synth_->WaitSpoken(1));
  auto got = Exchange(*conn, ClientFrame("tts.stop", "s", "c1"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "tts.done");
  EXPECT_EQ(got[0]["payload"]["stopped"], true);
  EXPECT_EQ(got[0]["conversationId"], "c1");
  // A speech frame carries the conversation only, not the frame that stopped it.
  EXPECT_FALSE(got[0].contains("replyTo"));
  // Nothing more is spoken or sent.
  EXPECT_TRUE(Exchange(*conn, ClientFrame("ping")).empty());
  std::lock_guard lock(synth_->mu);
  EXPECT_EQ(synth_->spoken.size(), 1u);
}

TEST_P(VoiceTest, AFailedSynthesisEndsTheAnswersSpeechWithOneError) {
  answer_.deltas = {"Bir. İki. "};
  synth_->fail = true;
  MakeHub(false, true);
  auto conn = Connect();
  SpeechOn(*conn);
  conn->Push(ClientFrame("text.message", "q1", "c1", json{{"text", "selam"}}));
  auto frames = SpeechFrames(*conn);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "error");
  EXPECT_EQ(frames[0]["conversationId"], "c1");
  EXPECT_FALSE(frames[0].contains("replyTo"));
  EXPECT_EQ(frames[0]["payload"]["code"], "llm_error");
  EXPECT_EQ(frames[0]["payload"]["message"], "ses motoru yanıt vermedi");
  EXPECT_EQ(frames[0]["payload"]["retryable"], true);
  EXPECT_TRUE(capture_.sink->Contains("ses üretilemedi"));
  // Only the first piece was tried.
  std::lock_guard lock(synth_->mu);
  EXPECT_EQ(synth_->spoken.size(), 1u);
}

TEST_P(VoiceTest, AnInterruptedAnswerLeavesTheSpeakerWaiting) {
  answer_.deltas = {"Bir. İki"};
  answer_.status = "interrupted";
  MakeHub(false, true);
  auto conn = Connect();
  SpeechOn(*conn);
  conn->Push(ClientFrame("text.message", "q1", "c1", json{{"text", "selam"}}));
  // The first sentence is spoken; its audio and the final frame come in either order.
  bool spoken = false, final = false;
  while (!(spoken && final)) {
    auto f = conn->Next();
    ASSERT_TRUE(f);
    spoken = spoken || (*f)["type"] == "tts.audio";
    final = final || (*f)["type"] == "assistant.text.final";
  }
  // The idle speaker sends its own done, then the stop's.
  auto got = Exchange(*conn, ClientFrame("tts.stop", "s", "c1"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["payload"]["sentences"], 1);
  EXPECT_FALSE(got[0]["payload"].contains("stopped"));
  EXPECT_EQ(got[1]["payload"]["stopped"], true);
}

TEST_P(VoiceTest, SwitchingOffStopsAndSilences) {
  answer_.deltas = {"Bir. "};
  MakeHub(false, true);
  auto conn = Connect();
  SpeechOn(*conn);
  EXPECT_TRUE(Exchange(*conn, ClientFrame("tts.mode", "t", "", json{{"enabled", "evet"}})).empty());
  conn->Push(ClientFrame("text.message", "q1", "c1", json{{"text", "selam"}}));
  ASSERT_TRUE(conn->NextOf("assistant.text.final"));
  EXPECT_TRUE(Exchange(*conn, ClientFrame("ping")).empty());
  std::lock_guard lock(synth_->mu);
  EXPECT_TRUE(synth_->spoken.empty());
}

// Speaking runs on the frame threads of its socket's caller, and only while a piece waits to be
// spoken: speakers waiting for their answer's next sentence hold no thread, so however many of
// them an address has, its next answer is spoken; and its speakers speak at most its share of
// pieces at once, while another address's answer is spoken.
TEST_P(VoiceTest, SpeakingHoldsOnlyItsCallersShareOfThreads) {
  answer_.echo = true;
  answer_.status = "interrupted";  // the speaker waits for the rest of "İki"
  MakeHub(false, true);
  const int share = limits::kWsFrameThreadsPerAddress;
  const int sockets = share + 2;
  // The answer's final frame and its first audio, which come in either order.
  auto answered = [](FakeConn& conn) {
    bool spoken = false, final = false;
    while (!(spoken && final)) {
      auto f = conn.Next();
      if (!f) return false;
      spoken = spoken || (*f)["type"] == "tts.audio";
      final = final || (*f)["type"] == "assistant.text.final";
    }
    return true;
  };
  std::vector<std::shared_ptr<FakeConn>> conns;
  for (int i = 0; i < sockets; ++i) {
    // Users of their own, whose turns the turn slots of one account do not bound.
    conns.push_back(Connect("adres-1", "k" + std::to_string(i)));
    SpeechOn(*conns.back());
    conns.back()->Push(ClientFrame("text.message", "q", "c1", json{{"text", "Bir. İki"}}));
    ASSERT_TRUE(answered(*conns.back())) << i;
  }
  auto next = Connect("adres-1");
  SpeechOn(*next);
  next->Push(ClientFrame("text.message", "q", "c1", json{{"text", "Geçer. "}}));
  ASSERT_TRUE(answered(*next));

  {
    std::lock_guard lock(synth_->mu);
    synth_->held = true;
  }
  {
    std::lock_guard lock(answer_.mu);
    answer_.status = "complete";
  }
  for (auto& conn : conns) {
    conn->Push(ClientFrame("text.message", "q2", "c1", json{{"text", "Üç. "}}));
  }
  ASSERT_TRUE(synth_->WaitIn(share));
  auto other = Connect("adres-2");
  SpeechOn(*other);
  other->Push(ClientFrame("text.message", "q", "c2", json{{"text", "Geçer. "}}));
  auto audio = other->NextOf("tts.audio");
  ASSERT_TRUE(audio);
  EXPECT_EQ(base64::Decode((*audio)["payload"]["data"].get<std::string>()), "ses:Geçer.");

  synth_->Release();
  for (int i = 0; i < sockets; ++i) {
    std::optional<json> f;
    do {
      f = conns[i]->NextOf("tts.audio");
    } while (f && base64::Decode((*f)["payload"]["data"].get<std::string>()) != "ses:Üç.");
    ASSERT_TRUE(f) << i;
  }
  std::lock_guard lock(synth_->mu);
  EXPECT_EQ(synth_->most, share);
}

// A speaker whose piece still waits for a thread holds up nobody: the next answer of its socket
// replaces it at once, and the piece is never spoken.
TEST_P(VoiceTest, ASpeakerWaitingForAThreadIsReplacedAtOnce) {
  answer_.echo = true;
  synth_->held = true;
  MakeHub(false, true);
  const int share = limits::kWsFrameThreadsPerAddress;
  auto conn = Connect("adres-1", "x");
  SpeechOn(*conn);
  for (int i = 0; i < share; ++i) {
    auto busy = Connect("adres-1", "k" + std::to_string(i));
    SpeechOn(*busy);
    busy->Push(ClientFrame("text.message", "q", "c1", json{{"text", "Bir. "}}));
  }
  ASSERT_TRUE(synth_->WaitIn(share));

  conn->Push(ClientFrame("text.message", "q1", "c1", json{{"text", "İki. "}}));
  auto first = conn->NextOf("assistant.text.final");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["replyTo"], "q1");
  conn->Push(ClientFrame("text.message", "q2", "c1", json{{"text", "Üç. "}}));
  auto second = conn->NextOf("assistant.text.final");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["replyTo"], "q2");

  synth_->Release();
  auto frames = SpeechFrames(*conn);
  ASSERT_EQ(frames.size(), 2u) << json(frames).dump();
  EXPECT_EQ(base64::Decode(frames[0]["payload"]["data"].get<std::string>()), "ses:Üç.");
  EXPECT_EQ(frames[1]["payload"]["sentences"], 1);
  std::lock_guard lock(synth_->mu);
  EXPECT_EQ(std::ranges::count(synth_->spoken, "İki."), 0);
}

TEST_P(VoiceTest, ClosingTheConnectionEndsAWaitingSpeaker) {
  answer_.deltas = {"Bir. İki"};
  answer_.status = "interrupted";
  MakeHub(false, true);
  auto conn = Connect();
  SpeechOn(*conn);
  conn->Push(ClientFrame("text.message", "q1", "c1", json{{"text", "selam"}}));
  ASSERT_TRUE(conn->NextOf("assistant.text.final"));
  conn->Hangup();
  threads_.back().join();
  threads_.pop_back();
  conns_.pop_back();
  // The session leaves the hub once its speaker has ended (served through events, that happens
  // after the connection's end); had the speaker been left waiting, it never would.
  for (int i = 0; i < 1000 && hub_->Count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hub_->Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Served, VoiceTest, ::testing::Values(Served::kThread, Served::kEvents),
                         testing::ServedName);

TEST(LastSentenceEnd, FindsTheLastEndWithItsWhiteSpace) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  for (const Case& c : {Case{"", 0}, Case{"Merhaba", 0}, Case{"Merhaba.", 0},
                        Case{"Bir. İki! Üç", 11}, Case{"Pi 3.14 eder", 0},
                        Case{"\"Dur.\" dedi", 7}, Case{"Evet…\tve", 8},
                        Case{"Bitti.» Son", 9}, Case{"(tamam!)\nsonra", 9},
                        Case{"Ne?\r\n", 4}}) {
    EXPECT_EQ(lastSentenceEnd(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kuvo::ws
