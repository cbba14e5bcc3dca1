#pragma once

// Voice input and spoken output: the speech engines the configuration names, or none.

#include <memory>

#include "config/config.hpp"
#include "internal/stt/stt.hpp"
#include "internal/tts/tts.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::server {

struct voiceEngines {
  std::shared_ptr<stt::Service> stt;        // null: voice input is off
  std::shared_ptr<tts::Synthesizer> tts;    // null: spoken output is off
};

voiceEngines setupVoice(const config::Config& cfg, const log::Logger& lg);

}  // namespace kuvo::server
