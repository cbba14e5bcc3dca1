/*
 * Turns the configuration into the speech recognition service and the speech synthesizer. Each
 * direction is decided on its own and needs both its switch and a non-blank URL, so one pointer
 * can be null while the other is set. One log line per direction tells the outcome.
 */
#include "cmd/server/voice.hpp"

#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {
namespace {

bool blank(const std::string& s) { return unicode::TrimSpace(s).empty(); }

}  // namespace

voiceEngines setupVoice(const config::Config& cfg, const log::Logger& lg) {
  voiceEngines out;
  const config::STT& s = cfg.STT;
  if (s.Enabled && !blank(s.URL)) {
    const stt::RecognizerConfig rc{s.URL, s.APIKey, s.Model, s.Language, s.Timeout};
    // Provider matching ignores letter case; text other than "openai" selects the whisper.cpp
    // engine.
    const bool api = unicode::ToLower(s.Provider) == "openai";
    std::shared_ptr<stt::Recognizer> rec = api ? stt::NewWhisperAPI(rc) : stt::NewWhisper(rc);
    out.stt = std::make_shared<stt::Service>(
        std::move(rec), stt::Limits{static_cast<int>(s.MaxSeconds), s.MaxBytes});
    lg.Info("sesli giriş ETKİN", {{"motor", api ? "openai" : "whispercpp"},
                                  {"dil", s.Language},
                                  {"maksSn", s.MaxSeconds}});
  } else {
    lg.Info("sesli giriş KAPALI (STT_URL boş): voice.start istekleri 'yapılandırılmamış' ile "
            "reddedilir");
  }
  const config::TTS& t = cfg.TTS;
  if (t.Enabled && !blank(t.URL)) {
    const tts::SynthesizerConfig sc{t.URL, t.APIKey, t.Model, t.Voice, t.Format, t.Speed,
                                    t.Timeout};
    // The fallback differs from recognition: text other than "piper" gives the OpenAI synthesizer,
    // and the log shows the provider as configured.
    if (unicode::ToLower(t.Provider) == "piper") {
      out.tts = tts::NewPiper(sc);
    } else {
      out.tts = tts::NewOpenAI(sc);
    }
    lg.Info("sesli çıkış ETKİN", {{"motor", t.Provider}, {"ses", t.Voice}, {"bicim", t.Format}});
  } else {
    lg.Info("sesli çıkış KAPALI (TTS_URL boş): tts.mode istekleri 'yapılandırılmamış' ile "
            "reddedilir");
  }
  return out;
}

}  // namespace kuvo::server
