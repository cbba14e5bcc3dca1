/*
 * Runs setupVoice over a table of configuration variables and checks three results together: which
 * engines were built, which limits the recognition service holds and what was logged. Each case
 * starts with its own capture logger, so lines from one case cannot satisfy another.
 */
#include "cmd/server/voice.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/server/test_support.hpp"

namespace kuvo::server {
namespace {

TEST(SetupVoiceTest, BuildsTheEnginesTheConfigurationNames) {
  enum class Synth { kNone, kOpenAI, kPiper };
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    bool stt;
    Synth tts;
    std::vector<std::string> lines;
    // Expected when a case names no limits: 30 seconds and 8 << 20 = 8388608 bytes. The case with
    // STT_MAX_SECONDS at 0 relies on this too: the service holds 30, while the log line still
    // shows the configured 0.
    stt::Limits limits = {30, 8 << 20};
  };
  // The engine cases set only a URL and no switch, so a URL alone is enough to turn a direction
  // on. "Piper" and "OpenAI" are written in mixed case to exercise the lower-casing.
  const std::vector<Case> cases = {
      {"defaults", {}, false, Synth::kNone,
       {"sesli giriş KAPALI (STT_URL boş): voice.start istekleri 'yapılandırılmamış' ile "
        "reddedilir",
        "sesli çıkış KAPALI (TTS_URL boş): tts.mode istekleri 'yapılandırılmamış' ile "
        "reddedilir"}},
      {"switched on without an address", {{"STT_ENABLED", "true"}, {"TTS_ENABLED", "true"},
                                          {"STT_URL", "  "}},
       false, Synth::kNone, {"sesli giriş KAPALI", "sesli çıkış KAPALI"}},
      {"switched off with an address",
       {{"STT_URL", "http://127.0.0.1:9000"}, {"STT_ENABLED", "off"},
        {"TTS_URL", "http://127.0.0.1:9001"}, {"TTS_ENABLED", "false"}},
       false, Synth::kNone, {"sesli giriş KAPALI", "sesli çıkış KAPALI"}},
      {"local engines",
       {{"STT_URL", "http://127.0.0.1:9000/inference"}, {"STT_MAX_SECONDS", "45"},
        {"STT_MAX_BYTES", "1024"}, {"TTS_URL", "http://127.0.0.1:5000"},
        {"TTS_PROVIDER", "Piper"}, {"TTS_VOICE", "tr_TR"}},
       true, Synth::kPiper,
       {"msg=\"sesli giriş ETKİN\" motor=whispercpp dil=tr maksSn=45",
        "msg=\"sesli çıkış ETKİN\" motor=Piper ses=tr_TR"},
       {45, 1024}},
      {"hosted engines, caps below one",
       {{"STT_URL", "https://stt.example/v1"}, {"STT_PROVIDER", "OpenAI"},
        {"STT_MAX_SECONDS", "0"}, {"TTS_URL", "https://tts.example/v1"},
        {"TTS_FORMAT", "opus"}},
       true, Synth::kOpenAI,
       {"msg=\"sesli giriş ETKİN\" motor=openai dil=tr maksSn=0",
        "msg=\"sesli çıkış ETKİN\" motor=openai", "bicim=opus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = log::NewCaptureLogger();
    const voiceEngines got = setupVoice(testing::configWith(c.vars), *logs.logger);
    ASSERT_EQ(got.stt != nullptr, c.stt);
    if (got.stt) {
      EXPECT_TRUE(got.stt->Enabled());
      EXPECT_EQ(got.stt->limits().MaxSeconds, c.limits.MaxSeconds);
      EXPECT_EQ(got.stt->limits().MaxBytes, c.limits.MaxBytes);
    }
    // A dynamic_cast of a null pointer gives null, so an absent synthesizer falls through both
    // tests to kNone.
    const Synth synth = dynamic_cast<tts::Piper*>(got.tts.get())    ? Synth::kPiper
                        : dynamic_cast<tts::OpenAI*>(got.tts.get()) ? Synth::kOpenAI
                                                                    : Synth::kNone;
    EXPECT_EQ(synth, c.tts);
    // Lines are matched as substrings, so a case may give only the telling part.
    for (const auto& line : c.lines) EXPECT_TRUE(logs.sink->Contains(line)) << logs.sink->Text();
  }
}

}  // namespace
}  // namespace kuvo::server
