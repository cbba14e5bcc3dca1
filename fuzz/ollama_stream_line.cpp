/*
 * Gives one stream line to two readers: whatever readCommonStreamLine takes, readStreamLine must
 * take too, with equal fields and no tool calls. A line the first declines is not compared.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/llm/ollama/wire.hpp"
#include "pkg/unicode/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  kuvo::ollama::StreamChunk fast;
  if (!kuvo::ollama::readCommonStreamLine(line, fast)) return 0;
  kuvo::ollama::StreamChunk general;
  // Only the general reader gets the trimmed line, so outer space the first accepts must not alter
  // the result.
  const std::string trimmed = kuvo::unicode::TrimSpace(line);
  kuvo::Error err = kuvo::ollama::readStreamLine(trimmed, general);
  if (err) std::abort();
  if (fast.content != general.content || fast.done != general.done ||
      fast.done_reason != general.done_reason || fast.error != general.error ||
      fast.prompt_eval_count != general.prompt_eval_count ||
      fast.eval_count != general.eval_count || general.tool_calls != nullptr) {
    std::abort();
  }
  return 0;
}
