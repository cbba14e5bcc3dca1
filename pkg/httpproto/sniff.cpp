// Content-type sniffing for bodies that arrive without a Content-Type, by the rules of the
// WHATWG MIME Sniffing standard for a resource of unknown type (scriptable types included).

#include <array>
#include <cstddef>

#include "pkg/httpproto/httpproto.hpp"

namespace kuvo::httpproto {

namespace {

// DetectContentType cuts the body to this many bytes before the first test, so the signatures, the
// MP4 box and the scan for binary bytes all see the same short view.
constexpr std::size_t kSniffLen = 512;

bool whitespaceByte(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Control characters that mark a body as binary. Tab, LF, FF and CR are left out as white space,
// and so is 0x1B, so text with terminal escape sequences stays text. Bytes from 0x80 up do not
// count either, which keeps non-ASCII text as text.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML pattern: the leading white space is skipped, letters compare without case and the
// pattern must be followed by a space or ">".
bool htmlSig(std::string_view data, std::string_view pattern) {
  std::size_t i = 0;
  while (i < data.size() && whitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // The extra byte is the one that must follow the pattern; without it the read of
  // data[pattern.size()] below could pass the end.
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    char b = data[k];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the pattern has a
    // capital letter, so "<", "!" and the digit of "<H1" compare exactly.
    if (pattern[k] >= 'A' && pattern[k] <= 'Z') b = static_cast<char>(b & 0xDF);
    if (b != pattern[k]) return false;
  }
  char end = data[pattern.size()];
  return end == ' ' || end == '>';
}

// A pattern with a mask: every byte of data under a 0xFF mask byte must equal the pattern.
bool maskedSig(std::string_view data, std::string_view pattern, std::string_view mask,
               bool skip_ws = false) {
  if (skip_ws) {
    std::size_t i = 0;
    while (i < data.size() && whitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < pattern.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    auto m = static_cast<unsigned char>(mask[k]);
    // Only the data is masked, so a pattern byte under a zero mask byte must itself be zero or
    // nothing would match. The mask must be at least as long as the pattern.
    if ((static_cast<unsigned char>(data[k]) & m) != static_cast<unsigned char>(pattern[k])) {
      return false;
    }
  }
  return true;
}

bool exactSig(std::string_view data, std::string_view pattern) {
  // substr stops at the end of data, so a body shorter than the pattern gives a shorter view,
  // which compares unequal.
  return data.substr(0, pattern.size()) == pattern;
}

using namespace std::string_view_literals;

// "<B" can stand beside "<BODY" because of the byte required after a pattern: in "<body>" an "o"
// follows "<b", so only the longer one matches.
constexpr std::array kHTMLPatterns = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
    "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
    "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,     "<!--"sv,
};

struct exact {
  std::string_view sig;
  std::string_view type;
};

// The sv suffix keeps zero bytes in the length; a view made from a plain pointer would be empty
// for the icon entries, and an empty signature matches every body. The UTF-16 marks must be tried
// before the scan for binary bytes, as such text often holds zero bytes.
constexpr std::array kExact = {
    exact{"%PDF-"sv, "application/pdf"sv},
    exact{"%!PS-Adobe-"sv, "application/postscript"sv},
    exact{"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    exact{"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    exact{"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    exact{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    exact{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    exact{"BM"sv, "image/bmp"sv},
    exact{"GIF87a"sv, "image/gif"sv},
    exact{"GIF89a"sv, "image/gif"sv},
    exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    exact{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    exact{"ID3"sv, "audio/mpeg"sv},
    exact{"OggS\x00"sv, "application/ogg"sv},
    exact{"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    exact{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    exact{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    exact{"OTTO"sv, "font/otf"sv},
    exact{"ttcf"sv, "font/collection"sv},
    exact{"wOFF"sv, "font/woff"sv},
    exact{"wOF2"sv, "font/woff2"sv},
    exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    exact{"PK\x03\x04"sv, "application/zip"sv},
    exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    exact{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

struct masked {
  std::string_view sig;
  std::string_view mask;
  std::string_view type;
};

// The four zero bytes after the first tag stand over a length field that differs from file to
// file, and the mask lets it hold anything. An "A" after \x00 is spelled \x41, since the compiler
// would otherwise read it as one more digit of the escape.
constexpr std::array kMasked = {
    masked{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"sv},
    masked{"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/aiff"sv},
    masked{"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "video/avi"sv},
    masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"sv},
};

// The MP4 signature: a box of type "ftyp" whose major or a compatible brand starts with "mp4".
bool mp4Sig(std::string_view d) {
  if (d.size() < 12) return false;
  std::size_t box = (static_cast<unsigned char>(d[0]) << 24) |
                    (static_cast<unsigned char>(d[1]) << 16) |
                    (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
  // The whole box must lie in the bytes at hand, because the loop below reads brands up to its
  // end.
  if (box > d.size() || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, from offset 8. A box of 0x18 (24) bytes is looked at in offsets 8,
  // 16 and 20.
  for (std::size_t i = 8; i + 3 <= box; i += 4) {
    if (i == 12) continue;  // the minor version
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// The first match wins and the scan for binary bytes comes last, so a known format with control
// bytes keeps its own type. An empty body matches nothing and comes out as plain text. The result
// views a literal and does not depend on data staying alive.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (std::string_view p : kHTMLPatterns) {
    if (htmlSig(data, p)) return "text/html; charset=utf-8";
  }
  if (maskedSig(data, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  for (const exact& e : kExact) {
    if (exactSig(data, e.sig)) return e.type;
  }
  for (const masked& m : kMasked) {
    if (maskedSig(data, m.sig, m.mask)) return m.type;
  }
  if (mp4Sig(data)) return "video/mp4";
  for (char c : data) {
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace kuvo::httpproto
