// The text a model answers with, shaped for speaking and cut into pieces; a transcript put on
// one line; audio through base64. The first byte picks the piece size, the rest is the text.
// Nothing may fail to finish; pieces are never blank and only a single word outgrows its size;
// shaped text and transcripts come out on one line with single spaces; base64 gives back what
// went in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/stt/stt.hpp"
#include "internal/tts/tts.hpp"
#include "pkg/base64/base64.hpp"
#include "pkg/unicode/unicode.hpp"

namespace {

bool oneLine(std::string_view s) {
  return s.find_first_of("\r\n\t") == std::string_view::npos &&
         s.find("  ") == std::string_view::npos && !s.starts_with(' ') && !s.ends_with(' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int piece = data[0] % 48;  // 0 means the default
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string plain = kuvo::tts::Plain(text);
  if (plain.find('`') != std::string::npos || !oneLine(plain)) __builtin_trap();

  const std::size_t limit = piece > 0 ? static_cast<std::size_t>(piece) : 160;
  for (const std::string& p : kuvo::tts::Split(text, piece)) {
    if (kuvo::unicode::TrimSpace(p).empty() || kuvo::unicode::TrimSpace(p) != p) __builtin_trap();
    const bool fits = p.size() <= limit || kuvo::unicode::RuneCount(p) <= limit;
    if (!fits && p.find(' ') != std::string::npos) __builtin_trap();
  }

  if (!oneLine(kuvo::stt::Sanitize(text))) __builtin_trap();

  auto back = kuvo::base64::Decode(kuvo::base64::Encode(text));
  if (!back || *back != text) __builtin_trap();
  if (auto decoded = kuvo::base64::Decode(text)) {
    if (kuvo::base64::Encode(*decoded).size() != text.size()) __builtin_trap();
  }
  return 0;
}
