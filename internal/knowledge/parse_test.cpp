/*
 * Checks the parsing functions against tables of inputs and exact outputs. The Parse tests run the
 * whole path and look at both the kind of error and its message; the others call stripHTML,
 * NormalizeText or decodeWindows1254 directly, to see results that a later stage of Parse would
 * alter. The tests share no mutable state and can run in any order.
 */
#include "internal/knowledge/parse.hpp"

#include <gtest/gtest.h>

#include "internal/knowledge/knowledge.hpp"

namespace kuvo::knowledge {
namespace {

// These repeat the reason texts of parse.cpp, which cannot be reached from here, so a change of
// wording there must be made here too.
constexpr std::string_view kPDF = "PDF henüz desteklenmiyor; metne çevirip yükleyin";
constexpr std::string_view kOffice = "Office belgeleri henüz desteklenmiyor; metne çevirip yükleyin";

struct refusal {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
  // Compared with the exact result of unsupportedReason, and then as the tail of Parse's error
  // message.
  std::string reason;  // empty: accepted
};

TEST(Parse, RefusesByExtensionContentTypeAndMagicBytes) {
  // Most rows leave the other two inputs neutral, so that one check alone can refuse. "resim.png"
  // with "text/plain" fixes the precedence: its reason is the one for extensions, not the one for
  // media types. The zip bytes are given with a length of 8, four for the signature and four for
  // "rest".
  const std::vector<refusal> cases = {
      {"pdf extension in capitals", "RAPOR.PDF", "", "metin", std::string(kPDF)},
      {"office extension", "a.docx", "", "metin", std::string(kOffice)},
      {"archive by its last extension", "yedek.tar.gz", "", "metin", "arşiv/ikili dosya"},
      {"image extension before content type", "resim.png", "text/plain", "metin",
       "görsel/ses dosyası"},
      {"pdf content type", "x", "Application/PDF; charset=x", "metin", std::string(kPDF)},
      {"image content type with parameter", "x", " IMAGE/PNG; q=1", "metin",
       "görsel/ses/video dosyası"},
      {"video content type", "", "video/mp4", "metin", "görsel/ses/video dosyası"},
      {"pdf magic bytes behind a text name", "not.txt", "text/plain", "%PDF-1.7 ...",
       std::string(kPDF)},
      {"zip magic bytes", "belge.txt", "", std::string("PK\x03\x04rest", 8),
       "arşiv ya da Office belgesi"},
      {"octet stream without extension is taken", "README", "application/octet-stream",
       "düz metin", ""},
      {"dot before a slash is no extension", "arsiv.zip/notlar", "", "metin", ""},
      {"dot before a backslash is no extension", "a.pdf\\notlar", "", "metin", ""},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unsupportedReason(c.filename, c.content_type, c.content), c.reason);
    // The same inputs go through Parse to show that it acts on the reason, and that an accepted
    // file yields text.
    auto got = Parse(c.filename, c.content_type, c.content);
    if (c.reason.empty()) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    // ASSERT rather than EXPECT, because error() may not be read from a result that holds a value.
    // A failure here ends the whole test, so later rows are not run.
    ASSERT_FALSE(got.has_value());
    // The kind must survive the wrapping that adds the reason to the message.
    EXPECT_TRUE(errors::Is(got.error(), ErrUnsupportedFormat));
    EXPECT_EQ(got.error().Message(), "knowledge: desteklenmeyen dosya biçimi: " + c.reason);
  }
}

TEST(Parse, RefusesBinaryAndEmptyContent) {
  // The explicit length keeps the bytes after the NUL; a plain literal would end at "a" and be
  // accepted.
  auto nul = Parse("a.txt", "", std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(errors::Is(nul.error(), ErrUnsupportedFormat));
  EXPECT_EQ(nul.error().Message(), "knowledge: desteklenmeyen dosya biçimi: ikili içerik (NUL baytı)");

  // UTF-16 text holds zero bytes, so it counts as binary.
  auto utf16 = Parse("a.txt", "", std::string("\xFF\xFE" "a\0b\0", 6));
  ASSERT_FALSE(utf16.has_value());
  EXPECT_TRUE(errors::Is(utf16.error(), ErrUnsupportedFormat));

  // Empty content is refused before any format check, even with a refused extension.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"x.pdf", ""}, {"a.txt", " \n\t "}, {"a.html", "<p> </p><br>"}}) {
    // The three rows become empty at different stages: "x.pdf" has no bytes at all, the blanks of
    // "a.txt" vanish in normalising, and the markup of "a.html" turns into line breaks and a space
    // that are then trimmed away.
    auto got = Parse(name, "", content);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_TRUE(errors::Is(got.error(), ErrNoReadableText)) << name;
  }
}

TEST(Parse, DecodesLegacyTurkishWhenNotUTF8) {
  // No UTF-8 sequence can start with any of these bytes followed by the next, so the content fails
  // the validity check and is decoded byte by byte.
  auto got = Parse("a.txt", "", "\xFD\xFE\xF0");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "ışğ");
  // The undefined bytes become spaces; one invalid sequence sends every byte through the table.
  EXPECT_EQ(decodeWindows1254("a\x81" "b\x8D\x8E\x8F\x90\x9D\x9E" "c"), "a b      c");
  // Covers the letters that differ from their byte value, both ends of the table for 0x80 to 0x9F,
  // and 0xE7, which maps to itself.
  EXPECT_EQ(decodeWindows1254("\xD0\xDD\xDE\x80\x9F\xE7"), "ĞİŞ€Ÿç");
  auto mixed = Parse("a.txt", "", "ğ \xFD");  // valid UTF-8 "ğ" followed by a lone legacy byte
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, "ÄŸ ı");  // the UTF-8 bytes C4 9F read as two legacy letters
}

TEST(Parse, StripsMarkupOnlyForHTMLUploads) {
  const std::string page =
      "<p>Merhaba<br>dünya</p><script>alert('x')</script>&amp;";
  auto html = Parse("sayfa.html", "", page);
  ASSERT_TRUE(html.has_value());
  // The script goes first, then <p>, <br> and </p> each become a line break and "&amp;" becomes
  // "&". That gives "\nMerhaba\ndünya\n&", and trimming takes the leading break.
  EXPECT_EQ(*html, "Merhaba\ndünya\n&");

  auto by_type = Parse("sayfa", "Text/HTML; charset=utf-8", page);
  ASSERT_TRUE(by_type.has_value());
  EXPECT_EQ(*by_type, "Merhaba\ndünya\n&");

  // The content itself never decides: a text upload keeps its markup.
  auto plain = Parse("sayfa.txt", "text/plain", page);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, page);
}

TEST(StripHTML, RemovesElementsCommentsAndTags) {
  struct tc {
    std::string in;
    std::string want;
  };
  // The results still hold their outer line breaks because nothing is normalised here. In the last
  // row the comment rule finds no "-->", and the block rule then consumes "<p>" with the only ">".
  // Were the rule for any tag to run first, it would match from "<!--" to that ">" and swallow the
  // words between.
  const std::vector<tc> cases = {
      {"a<!-- gizli\n yorum -->b", "ab"},
      {"a<STYLE type=x>p{}</style >b", "ab"},
      {"a<head><title>t</title></head>b<noscript>n</noscript>c", "abc"},
      {"a<template>t</template><svg><g/></svg>b", "ab"},
      {"<scripts>kalır</scripts>", "kalır"},  // \b keeps <scripts> from counting as <script>
      {"<H2 class=x>Başlık</H2><li>bir<hr/>", "\nBaşlık\n\nbir\n"},
      {"<span>iç</span><b>kalın</b>", "içkalın"},
      {"a < b", "a < b"},  // no closing ">": not a tag
      {"<!-- açık kalan yorum <p>metin", "<!-- açık kalan yorum \nmetin"},
  };
  for (const tc& c : cases) EXPECT_EQ(stripHTML(c.in), c.want) << c.in;
}

TEST(StripHTML, ReplacesNamedDecimalAndHexReferences) {
  struct tc {
    std::string in;
    std::string want;
  };
  // Tested on stripHTML because Parse would go on to NormalizeText, which drops the U+FFFD that
  // several rows expect.
  const std::vector<tc> cases = {
      {"&lt;a&gt; &amp; &quot;", "<a> & \""},
      {"&#351;&#x131;&#X11F;", "şığ"},
      {"&ccedil;ay &Uuml;", "çay Ü"},
      {"&amp", "&"},            // legacy name without ";"
      {"&ampx", "&x"},          // legacy name followed by letters
      {"&notit;", "¬it;"},      // longest legacy prefix
      {"&nosuch; & &#; &#x;", "&nosuch; & &#; &#x;"},
      {"&#0;&#xD800;&#1114112;", "\uFFFD\uFFFD\uFFFD"},
      {"&#128;&#x9F;", "€Ÿ"},   // C1 references read as Windows-1252
      {"&NotEqualTilde;", "\u2242\u0338"},  // a two-character reference
      {"&#99999999999999999999;", "\uFFFD"},
  };
  for (const tc& c : cases) EXPECT_EQ(stripHTML(c.in), c.want) << c.in;
}

TEST(NormalizeText, Cases) {
  struct tc {
    std::string name;
    std::string in;
    std::string want;
  };
  // The row with invalid bytes can be seen only by calling NormalizeText directly, since Parse
  // decodes such content through the legacy table first. In the row of blank lines, three lines
  // are trimmed to nothing and collapse into a single empty one.
  const std::vector<tc> cases = {
      {"byte-order mark and CRLF", "\xEF\xBB\xBF" "bir\r\niki\r\n", "bir\niki"},
      {"two lone CRs", "a\r\rb", "a\n\nb"},
      {"trailing blanks go, leading stay, breaks collapse", "a  \n\n\n\n  b\t", "a\n\n  b"},
      {"no-break space and controls", "a\u00A0b\x01\x7F\u0085c\uFFFD", "a bc"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"format characters above U+00FF stay", "a\u200Bb", "a\u200Bb"},
      {"outer unicode white space trimmed", "\u2003 metin \u3000", "metin"},
      {"lines of blanks count as empty", "a\n \t \n\t\n \nb", "a\n\nb"},
      {"invalid bytes dropped", "a\xFF" "b", "ab"},
      {"empty", "", ""},
  };
  for (const tc& c : cases) EXPECT_EQ(NormalizeText(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace kuvo::knowledge
