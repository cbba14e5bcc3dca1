/*
 * Turns the bytes of an uploaded file into clean UTF-8 text or an error. Parse checks in a fixed
 * order (empty content, refused format, NUL byte), then settles the encoding, strips markup if the
 * name or content type says HTML, and normalises. Normalising comes last because decoding and
 * stripping leave blanks and line breaks behind for it to tidy. The only state that outlives a
 * call is constant: lookup tables and the markup expressions, which are compiled on first use.
 */
#include "internal/knowledge/parse.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "internal/knowledge/knowledge.hpp"
#include "pkg/html/html.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::knowledge {
namespace {

constexpr std::string_view kPDFReason = "PDF henüz desteklenmiyor; metne çevirip yükleyin";

std::string asciiLower(std::string_view s) {
  // Bytes from 0x80 up are left alone, so a UTF-8 name survives intact and the result does not
  // depend on the locale.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of s, so a text shorter than the prefix compares unequal instead
  // of throwing.
  return s.substr(0, prefix.size()) == prefix;
}

// The media type without parameters, trimmed and lower-cased.
std::string mediaType(std::string_view content_type) {
  // Without a ';' find returns npos and the whole value is kept. " IMAGE/PNG; q=1" becomes
  // "image/png".
  return unicode::ToLower(unicode::TrimSpace(content_type.substr(0, content_type.find(';'))));
}

// Expects the extension as extensionOf returns it, lower-cased and with its dot; an empty result
// means no row matched. The views refer to string literals, so they stay valid after the return.
std::string_view reasonByExtension(std::string_view ext) {
  struct row {
    std::initializer_list<std::string_view> exts;
    std::string_view reason;
  };
  static const std::array<row, 4> kRows{{
      {{".7z", ".gz", ".bin", ".dll", ".exe", ".rar", ".tar", ".zip"}, "arşiv/ikili dosya"},
      {{".pdf"}, kPDFReason},
      {{".doc", ".docx", ".odt", ".ppt", ".pptx", ".rtf", ".xls", ".xlsx"},
       "Office belgeleri henüz desteklenmiyor; metne çevirip yükleyin"},
      {{".bmp", ".gif", ".jpeg", ".jpg", ".mp3", ".mp4", ".png", ".wav", ".webp"},
       "görsel/ses dosyası"},
  }};
  for (const row& r : kRows) {
    if (std::find(r.exts.begin(), r.exts.end(), ext) != r.exts.end()) return r.reason;
  }
  return {};
}

// The expressions of the markup stripper, compiled once. RE2 keeps every replacement linear in
// the text, whatever the markup holds (unclosed tags, deep nesting, unterminated comments).
struct stripper {
  struct step {
    // RE2 cannot be copied; the pointer lets the vector move steps about as it grows.
    std::unique_ptr<RE2> re;
    std::string_view with;
  };
  std::vector<step> steps;

  stripper() {
    // The order matters. Elements whose content must vanish go before the rule for any tag, which
    // would remove their tags and leave the script or style text behind. Block tags also go before
    // it, or their line breaks would be lost. The lazy .*? stops at the first closing tag, so text
    // between two scripts is kept.
    const std::pair<std::string_view, std::string_view> kSteps[] = {
        {R"((?s)<!--.*?-->)", ""},
        {R"((?is)<script\b.*?</script\s*>)", ""},
        {R"((?is)<style\b.*?</style\s*>)", ""},
        {R"((?is)<noscript\b.*?</noscript\s*>)", ""},
        {R"((?is)<template\b.*?</template\s*>)", ""},
        {R"((?is)<svg\b.*?</svg\s*>)", ""},
        {R"((?is)<head\b.*?</head\s*>)", ""},
        {R"((?i)</?(?:p|div|br|li|ul|ol|h[1-6]|tr|table|section|article|header|footer|blockquote|pre|hr)\b[^>]*>)",
         "\n"},
        {R"(<[^>]*>)", ""},
    };
    RE2::Options opts;
    opts.set_log_errors(false);
    // The default budget makes the DFA give up on inputs of a few MiB and fall back to the much
    // slower NFA; a larger cache keeps whole uploads on the DFA.
    opts.set_max_mem(64 << 20);
    for (const auto& [pattern, with] : kSteps) {
      auto re = std::make_unique<RE2>(pattern, opts);
      // A broken expression here is a programming error, not an input problem.
      if (!re->ok()) std::abort();
      steps.push_back({std::move(re), with});
    }
  }
};

const stripper& theStripper() {
  // Initialising a function-local static is thread-safe, so the first callers may race here and
  // the expressions are still compiled once.
  static const stripper s;
  return s;
}

}  // namespace

std::string extensionOf(std::string_view filename) {
  // Walking back from the end finds the last dot first: "yedek.tar.gz" gives ".gz". Meeting a
  // slash or backslash before a dot means the dot belongs to a directory, so "arsiv.zip/notlar"
  // has no extension.
  for (std::size_t i = filename.size(); i > 0; --i) {
    char c = filename[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return asciiLower(filename.substr(i - 1));
  }
  return "";
}

std::string unsupportedReason(std::string_view filename, std::string_view content_type,
                              std::string_view content) {
  if (std::string_view r = reasonByExtension(extensionOf(filename)); !r.empty()) {
    return std::string(r);
  }
  // The extension has already had its say, so a ".png" sent as "text/plain" is refused above and
  // does not get here.
  const std::string media = mediaType(content_type);
  if (media == "application/pdf") return std::string(kPDFReason);
  if (startsWith(media, "image/") || startsWith(media, "audio/") || startsWith(media, "video/")) {
    return "görsel/ses/video dosyası";
  }
  // The leading bytes catch a PDF or zip container that carries a harmless name and content type.
  if (startsWith(content, "%PDF-")) return std::string(kPDFReason);
  if (startsWith(content, std::string_view("PK\x03\x04", 4))) return "arşiv ya da Office belgesi";
  return "";
}

bool isHTML(std::string_view filename, std::string_view content_type) {
  const std::string ext = extensionOf(filename);
  if (ext == ".htm" || ext == ".html" || ext == ".xhtml") return true;
  // A prefix test makes cutting off parameters needless: "Text/HTML; charset=utf-8" matches.
  return startsWith(unicode::ToLower(unicode::TrimSpace(content_type)), "text/html");
}

std::string stripHTML(std::string_view text) {
  std::string s(text);
  for (const stripper::step& st : theStripper().steps) {
    RE2::GlobalReplace(&s, *st.re, st.with);
  }
  // References are replaced after the tags are gone; done earlier, "&lt;a&gt;" would become "<a>"
  // and be stripped as a tag.
  return html::UnescapeString(s);
}

std::string decodeWindows1254(std::string_view bytes) {
  static constexpr char32_t kHigh[32] = {
      0x20AC, 0x0020, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x0020, 0x0020, 0x0020, 0x0020, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0020, 0x0020, 0x0178,
  };
  std::string out;
  // An estimate for letters that grow to two or three bytes; the string still grows if it falls
  // short.
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    char32_t r = b;
    if (b < 0xA0) {
      // The table covers 0x80 to 0x9F, so 0x9F reads entry 31, the last.
      r = kHigh[b - 0x80];
    } else {
      // From 0xA0 up a byte equals its code point, apart from these six Turkish letters.
      switch (b) {
        case 0xD0: r = 0x011E; break;
        case 0xDD: r = 0x0130; break;
        case 0xDE: r = 0x015E; break;
        case 0xF0: r = 0x011F; break;
        case 0xFD: r = 0x0131; break;
        case 0xFE: r = 0x015F; break;
        default: break;
      }
    }
    unicode::AppendRune(out, r);
  }
  return out;
}

std::string NormalizeText(std::string_view text) {
  if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);

  // Line ends unified and unwanted characters dropped in one pass.
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      if (b == '\r') {
        // i is already past the '\r', so CRLF yields one line end while "\r\r" yields two.
        if (i < text.size() && text[i] == '\n') ++i;
        clean += '\n';
      } else if (b == '\n' || b == '\t' || (b >= 0x20 && b != 0x7F)) {
        clean += static_cast<char>(b);
      }
      continue;
    }
    const unicode::Decoded d = unicode::DecodeRune(text.substr(i));
    // Done in this pass so that the next one can drop the space at a line's end like any other
    // blank.
    if (d.rune == 0xA0) {
      clean += ' ';
    } else if (d.rune != unicode::kRuneError && !(d.rune >= 0x80 && d.rune <= 0x9F)) {
      // The original bytes are copied, not re-encoded. A U+FFFD that really stands in the text is
      // dropped along with invalid bytes, since both decode to kRuneError.
      clean.append(text.substr(i, d.size));
    }
    i += d.size;
  }

  // Trailing blanks of every line dropped, and no more than one empty line in a row.
  std::string out;
  out.reserve(clean.size());
  std::size_t start = 0;
  while (true) {
    std::size_t nl = clean.find('\n', start);
    std::size_t end = nl == std::string::npos ? clean.size() : nl;
    std::size_t trimmed = end;
    while (trimmed > start && (clean[trimmed - 1] == ' ' || clean[trimmed - 1] == '\t')) {
      --trimmed;
    }
    out.append(clean, start, trimmed - start);
    if (nl == std::string::npos) break;
    const std::size_t n = out.size();
    // Two line ends in a row already make one empty line, so further ones are skipped. Blanks were
    // trimmed first, so a line of spaces counts as empty: "a\n \t \n\t\nb" becomes "a\n\nb".
    if (!(n >= 2 && out[n - 1] == '\n' && out[n - 2] == '\n')) out += '\n';
    start = nl + 1;
  }
  return unicode::TrimSpace(out);
}

Result<std::string> Parse(std::string_view filename, std::string_view content_type,
                          std::string_view content) {
  if (content.empty()) return Fail(ErrNoReadableText);
  if (std::string reason = unsupportedReason(filename, content_type, content); !reason.empty()) {
    return Fail(errors::WithCause(ErrUnsupportedFormat.Message() + ": " + reason,
                                  ErrUnsupportedFormat));
  }
  // Has to come before normalising, which drops control characters and would let binary content
  // through as text.
  if (content.find('\0') != std::string_view::npos) {
    return Fail(errors::WithCause(ErrUnsupportedFormat.Message() + ": ikili içerik (NUL baytı)",
                                  ErrUnsupportedFormat));
  }
  // The choice is made for the whole content: one invalid sequence sends all of it through the
  // legacy table.
  std::string text =
      unicode::ValidUTF8(content) ? std::string(content) : decodeWindows1254(content);
  if (isHTML(filename, content_type)) text = stripHTML(text);
  std::string out = NormalizeText(text);
  if (out.empty()) return Fail(ErrNoReadableText);
  return out;
}

}  // namespace kuvo::knowledge
