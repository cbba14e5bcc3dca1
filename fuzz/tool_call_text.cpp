// Replies of the model streamed through the sniffer that spots tool calls written as text.
// The reply is cut into pieces at every 0x01 byte. Whatever the pieces, either the whole reply
// reaches the client unchanged, or it became a call and none of it was shown; and a generation
// abandoned after the same pieces shows and keeps the whole reply, or, when it is or may become
// a call, none of it. One rule decides for a whole text and every start of it: every start of a
// text that is a call may be a call, so a generation abandoned there while the sniffer holds it
// shows and keeps none of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/sniffer.hpp"

namespace a = kuvo::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const a::ToolNameSet names = {"kuvo.now", "fs.read", "calc", "web.search", "a"};

  std::string shown;
  a::callSniffer sniffer(names, [&](std::string_view piece) -> kuvo::Error {
    shown.append(piece);
    return {};
  });
  kuvo::llm::Result result;
  std::size_t start = 0;
  for (;;) {
    std::size_t cut = input.find('\x01', start);
    std::string_view piece = input.substr(start, cut == std::string_view::npos ? cut : cut - start);
    result.Content.append(piece);
    if (sniffer.Delta(piece)) __builtin_trap();
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  const std::string whole = result.Content;
  auto [called, err] = sniffer.Finish(result);
  if (err) __builtin_trap();
  if (called) {
    if (!shown.empty() || result.ToolCalls.size() != 1) __builtin_trap();
    if (!result.ToolCalls[0].Arguments.is_object()) __builtin_trap();
  } else if (shown != whole) {
    __builtin_trap();
  }

  std::string shown_before_end;
  a::callSniffer cut_short(names, [&](std::string_view piece) -> kuvo::Error {
    shown_before_end.append(piece);
    return {};
  });
  start = 0;
  for (;;) {
    std::size_t cut = input.find('\x01', start);
    std::string_view piece = input.substr(start, cut == std::string_view::npos ? cut : cut - start);
    if (cut_short.Delta(piece)) __builtin_trap();
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  kuvo::llm::Result abandoned;
  abandoned.Content = whole;
  if (cut_short.Abandon(abandoned)) __builtin_trap();
  if (abandoned.Content.empty()) {
    if (!shown_before_end.empty() || (!whole.empty() && !a::mayBeCall(whole, names))) {
      __builtin_trap();
    }
  } else if (abandoned.Content != whole || shown_before_end != whole || called) {
    __builtin_trap();
  }

  (void)a::classifyStart(whole, names);
  if (auto call = a::parseTextToolCall(whole, names)) {
    if (!names.contains(call->name) || !call->arguments.is_object()) __builtin_trap();
    for (std::size_t k = 0; k < whole.size(); ++k) {
      const std::string_view start = std::string_view(whole).substr(0, k);
      if (!a::mayBeCall(start, names)) __builtin_trap();
      if (a::classifyStart(start, names) != a::sniffMode::sniffHolding) continue;
      std::string shown_of_start;
      a::callSniffer held(names, [&](std::string_view piece) -> kuvo::Error {
        shown_of_start.append(piece);
        return {};
      });
      if (held.Delta(start)) __builtin_trap();
      kuvo::llm::Result cut;
      cut.Content = start;
      if (held.Abandon(cut) || !shown_of_start.empty() || !cut.Content.empty()) __builtin_trap();
    }
  }
  if (auto args = a::decodeCallArgs(whole); args && !args->is_object()) __builtin_trap();
  return 0;
}
