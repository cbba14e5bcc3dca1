// Uploaded files: parsing must refuse or clean any bytes without crashing, what it returns is
// valid UTF-8, not empty, and chunking that text keeps every chunk within its size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/knowledge/chunk.hpp"
#include "internal/knowledge/parse.hpp"
#include "pkg/unicode/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks how the upload is labelled, so every path of the parser is reached.
  static constexpr std::string_view kNames[] = {"a.txt", "a.html", "a.md", "a", "a.pdf"};
  static constexpr std::string_view kTypes[] = {"", "text/html; charset=utf-8", "text/plain",
                                                "application/octet-stream"};
  const std::string_view name = kNames[data[0] % 5];
  const std::string_view type = kTypes[(data[0] / 5) % 4];
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);

  auto text = kuvo::knowledge::Parse(name, type, content);
  if (!text) return 0;
  if (text->empty() || !kuvo::unicode::ValidUTF8(*text)) __builtin_trap();

  const int sizes[] = {100, 700};
  for (int chunk_size : sizes) {
    for (const auto& chunk : kuvo::knowledge::Split(*text, {chunk_size, chunk_size / 4})) {
      if (chunk.empty() || kuvo::unicode::RuneCount(chunk) > static_cast<std::size_t>(chunk_size)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
