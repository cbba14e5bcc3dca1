/*
 * Turns bytes into base64 text and back, three bytes to four characters. Both encoders share one
 * routine and differ in alphabet and padding; decoding looks characters up in a table built at
 * compile time from the standard alphabet.
 */
#include "pkg/base64/base64.hpp"

#include <array>

namespace kuvo::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  // Zero is the value of 'A', so characters outside the alphabet need -1.
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    // char may be signed; without the cast a high byte would give a negative index.
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return t;
}
constexpr auto kDecode = decodeTable();

}  // namespace

namespace {

constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  unsigned v = at(i) << 16;
  if (rest == 2) v |= at(i + 1) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  // One byte left over gives two characters and "==", two give three and "=".
  if (pad) out.append(3 - rest, '=');
  return out;
}

}  // namespace

std::string Encode(std::string_view bytes) { return encodeWith(bytes, kAlphabet, true); }

std::string EncodeURL(std::string_view bytes) { return encodeWith(bytes, kURLAlphabet, false); }

Result<std::string> Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(ErrCorrupt);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group. "Zm8=" gives v = 0x666f00
      // and pad 1, so two bytes, "fo", are written.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const int d = kDecode[static_cast<unsigned char>(c)];
      // Also refuses a character after padding, as in "Zg=a".
      if (d < 0 || pad > 0) return Fail(ErrCorrupt);
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace kuvo::base64
