// Client WebSocket frames: the envelope and every payload a client may send must decode or fail
// cleanly, and an envelope that decodes must decode again after it is written back out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/protocol/protocol.hpp"

namespace p = kuvo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = p::DecodeInbound(text);
  if (!frame) return 0;
  (void)p::DecodePayload<p::TextMessagePayload>(*frame);
  (void)p::DecodePayload<p::CancelPayload>(*frame);
  (void)p::DecodePayload<p::ToolConfirmAnswerPayload>(*frame);
  (void)p::DecodePayload<p::MemoryAnswerPayload>(*frame);
  (void)p::DecodePayload<p::NotifyAnswerInput>(*frame);
  (void)p::DecodePayload<p::VoiceStartPayload>(*frame);
  (void)p::DecodePayload<p::VoiceAudioPayload>(*frame);
  (void)p::DecodePayload<p::VoiceStopPayload>(*frame);
  (void)p::DecodePayload<p::TTSModePayload>(*frame);
  (void)p::Valid(frame->Type);
  if (!p::DecodeInbound(p::Encode(*frame))) __builtin_trap();
  return 0;
}
