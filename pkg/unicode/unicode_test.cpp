/*
 * Checks the UTF-8 helpers against literal expectations: decoding, counting, repair, character
 * classes, case mapping, folding, splitting and quoting. Most tests walk a table of cases and use
 * EXPECT, so one failing row does not hide the rows after it. The tests share no state and can run
 * in any order. Inputs lean on Turkish and Greek letters, on runes of one to four bytes and on
 * broken sequences, where counting bytes and counting runes give different answers.
 */
#include "pkg/unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuvo::unicode {
namespace {

// Every malformed input must report size 1, so a loop that advances by size moves on and tries
// again at the next byte. The bad sequences have plausible lead bytes: F4 90 80 80 would compute
// to 0x110000, one past kMaxRune, and ED A0 80 to 0xD800.
TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    // The size is what tells a real U+FFFD (3 bytes) from a decoding error (1 byte), as both give
    // kRuneError.
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"ç", U'ç', 2},
      {"€x", U'€', 3},
      {"😀", U'😀', 4},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD
      {"\xFF", kRuneError, 1},
      {"\xC3", kRuneError, 1},              // truncated
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong '/'
      {"\xED\xA0\x80", kRuneError, 1},      // encoded surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x82", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeRune(c.in);
    // Quote writes invalid bytes as \xNN, which keeps the failure message readable for broken
    // input.
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
  EXPECT_EQ(DecodeLastRune("aç").rune, U'ç');
  EXPECT_EQ(DecodeLastRune("aç").size, 2u);
  // A7 is the second byte of ç (C3 A7). Without its C3 it stands alone as an invalid byte, and the
  // backward step must not take in the 'a' before it.
  EXPECT_EQ(DecodeLastRune("a\xA7").size, 1u);
  EXPECT_EQ(DecodeLastRune("a\xA7").rune, kRuneError);
}

TEST(RunesTest, CountAppendAndRoundTrip) {
  EXPECT_EQ(RuneCount(""), 0u);
  // Eight runes in nine bytes, because İ takes two.
  EXPECT_EQ(RuneCount("İstanbul"), 8u);
  EXPECT_EQ(RuneCount("a\xFF\xFE"), 3u);  // each invalid byte is one rune
  EXPECT_EQ(EncodeRune(U'ğ'), "ğ");
  // A surrogate and a value above kMaxRune have no UTF-8 form, so both become the replacement
  // character rather than an empty string.
  EXPECT_EQ(EncodeRune(0xD800), "\uFFFD");
  EXPECT_EQ(EncodeRune(0x110000), "\uFFFD");
  EXPECT_EQ(RuneLen(U'😀'), 4u);
  EXPECT_EQ(FromRunes(ToRunes("Işık 😀")), "Işık 😀");
  EXPECT_EQ(ToRunes("a\xFF"), (std::u32string{U'a', kRuneError}));
}

TEST(ValidUTF8Test, CheckAndRepair) {
  EXPECT_TRUE(ValidUTF8("Merhaba dünya"));
  EXPECT_FALSE(ValidUTF8("ab\xFF"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
  // Runs collapse in ToValidUTF8; ReplaceInvalidUTF8 replaces each byte.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE" "b\xC3"), "a\uFFFDb\uFFFD");
  // The literal is split before b because a \x escape takes in every hex digit that follows, and b
  // is one.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE" "b", "?"), "a?b");
  EXPECT_EQ(ReplaceInvalidUTF8("a\xFF\xFE" "b"), "a\uFFFD\uFFFDb");
  EXPECT_EQ(ReplaceInvalidUTF8("çok"), "çok");
}

// Of the white space rows only the ASCII space is also printable. Rows such as € and the combining
// acute are printable with every other column false: they are a symbol and a mark, which have no
// column here and are checked after the loop with other runes.
TEST(ClassesTest, Table) {
  struct Case {
    char32_t r;
    bool space, letter, digit, number, punct, print;
  };
  const std::vector<Case> cases = {
      {' ', true, false, false, false, false, true},
      {'\t', true, false, false, false, false, false},
      {0x85, true, false, false, false, false, false},
      {0xA0, true, false, false, false, false, false},
      {0x2009, true, false, false, false, false, false},
      {0x3000, true, false, false, false, false, false},
      {0x200B, false, false, false, false, false, false},  // zero width space is not white space
      {'a', false, true, false, false, false, true},
      {U'ı', false, true, false, false, false, true},
      {U'Ş', false, true, false, false, false, true},
      {U'λ', false, true, false, false, false, true},
      {U'Ж', false, true, false, false, false, true},
      {U'漢', false, true, false, false, false, true},
      {U'한', false, true, false, false, false, true},
      {'7', false, false, true, true, false, true},
      {U'٣', false, false, true, true, false, true},  // Arabic-Indic three
      {U'½', false, false, false, true, false, true},
      {U'Ⅻ', false, false, false, true, false, true},
      {'!', false, false, false, false, true, true},
      {U'«', false, false, false, false, true, true},
      {U'—', false, false, false, false, true, true},
      {U'€', false, false, false, false, false, true},
      {0x301, false, false, false, false, false, true},  // combining acute
      {0x7F, false, false, false, false, false, false},
      {0x9C, false, false, false, false, false, false},
      {0xFFFF, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The cast is needed because C++20 deletes the stream operator for char32_t on narrow streams;
    // hex shows the code point as it is usually written.
    EXPECT_EQ(IsSpace(c.r), c.space) << std::hex << static_cast<unsigned>(c.r);
    EXPECT_EQ(IsLetter(c.r), c.letter) << std::hex << static_cast<unsigned>(c.r);
    EXPECT_EQ(IsDigit(c.r), c.digit) << std::hex << static_cast<unsigned>(c.r);
    EXPECT_EQ(IsNumber(c.r), c.number) << std::hex << static_cast<unsigned>(c.r);
    EXPECT_EQ(IsPunct(c.r), c.punct) << std::hex << static_cast<unsigned>(c.r);
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<unsigned>(c.r);
  }
  EXPECT_TRUE(IsUpper(U'İ'));
  EXPECT_TRUE(IsLower(U'ı'));
  EXPECT_TRUE(IsControl(0x85));
  EXPECT_TRUE(IsSymbol(U'+'));
  EXPECT_TRUE(IsMark(0x307));
}

// The mappings do not round-trip: İ lowers to i, which uppers to I, and ſ uppers to S, which
// lowers to s. Code that needs the original text must keep it.
TEST(CaseTest, SimpleMappings) {
  struct Case {
    char32_t in, lower, upper;
  };
  const std::vector<Case> cases = {
      {'A', 'a', 'A'},
      {U'İ', 'i', U'İ'},
      {'I', 'i', 'I'},
      {U'ı', U'ı', 'I'},
      {'i', 'i', 'I'},
      {U'Ş', U'ş', U'Ş'},
      {U'ğ', U'ğ', U'Ğ'},
      {U'Â', U'â', U'Â'},
      {U'ÿ', U'ÿ', U'Ÿ'},
      {U'ß', U'ß', U'ß'},  // no one-rune upper case
      {U'ǅ', U'ǆ', U'Ǆ'},  // title-case digraph
      {U'Ā', U'ā', U'Ā'},
      {U'ſ', U'ſ', 'S'},
      {U'Σ', U'σ', U'Σ'},
      {U'ς', U'ς', U'Σ'},
      {U'Ж', U'ж', U'Ж'},
      {U'ё', U'ё', U'Ё'},
      {U'Ա', U'ա', U'Ա'},
      {0x212A, 'k', 0x212A},  // Kelvin sign
      {U'Ａ', U'ａ', U'Ａ'},
      {U'漢', U'漢', U'漢'},
      {U'𐐀', U'𐐨', U'𐐀'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << std::hex << static_cast<unsigned>(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << std::hex << static_cast<unsigned>(c.in);
  }
  EXPECT_EQ(ToLower("İSTANBUL Işık ÂB"), "istanbul işık âb");
  EXPECT_EQ(ToUpper("istanbul ışık"), "ISTANBUL IŞIK");
  EXPECT_EQ(ToLower("A\xFF"), "a\uFFFD");
}

// Folding is not a comparison of lowered strings. ToLower maps İ to i, yet the two are unequal
// here; ToLower leaves ς and σ distinct, yet they fold together. Equal strings may also differ in
// byte length, as the three-byte U+212A and k do.
TEST(EqualFoldTest, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"Content-Type", "content-type", true},
      {"ÇĞÖ", "çğö", true},
      {"Σίσυφος", "ΣΊΣΥΦΟΣ", true},
      {"ς", "Σ", true},
      {"\u212A", "k", true},
      {"ſ", "S", true},
      {"İ", "i", false},  // dotted capital I and dotless i fold to themselves only
      {"ı", "I", false},
      {"ı", "ı", true},
      {"name", "names", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(SplitTest, TrimFieldsTruncate) {
  EXPECT_EQ(TrimSpace("\u00A0\t merhaba dünya \u0085\u3000"), "merhaba dünya");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("x"), "x");
  // Neighbouring spaces make no empty field, and U+2028 separates like a blank.
  EXPECT_EQ(Fields("  a b\u00A0\u00A0ç\u2028d "), (std::vector<std::string>{"a", "b", "ç", "d"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  // Five runes here are eleven bytes (2+2+2+1+4); a cut at five bytes would split ç.
  EXPECT_EQ(TruncateRunes("İşçi😀x", 5), "İşçi😀");
  EXPECT_EQ(TruncateRunes("İş", 0), "");
  EXPECT_EQ(TruncateRunes("ab", 10), "ab");
}

// Expected values are mostly raw strings, so their backslashes are the very characters Quote must
// write. The NUL case passes its length, since a std::string built from a bare literal would end
// at the first zero byte.
TEST(QuoteTest, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"Merhaba, İstanbul! Çığ öğün şüşü", R"("Merhaba, İstanbul! Çığ öğün şüşü")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"it's", R"("it's")"},
      {"a\a\b\f\n\r\t\vz", R"("a\a\b\f\n\r\t\vz")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\u0085\u00A0\u200B\u2028", R"("\u0085\u00a0\u200b\u2028")"},
      {"\U000E0001", R"("\U000e0001")"},  // a format character outside the BMP
      {"ok\xFF\xC3", R"("ok\xff\xc3")"},
      {"😀€漢\u0301", "\"😀€漢\u0301\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);

  EXPECT_EQ(QuoteRune('3'), "'3'");
  // Only the quote that delimits the literal is escaped: ' here, while " stays bare.
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  // The argument is a rune, so 0xC3 is the letter Ã, unlike the byte \xC3 in a string, which Quote
  // escapes as invalid.
  EXPECT_EQ(QuoteRune(0xC3), "'Ã'");
  EXPECT_EQ(QuoteRune(0xD800), "'\uFFFD'");
}

TEST(QuoteTest, AsSentWritesASurrogateAsItsEscape) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a\xED\xA0\x80" "b", R"("a\ud800b")"},
      {"\xED\xBF\xBF\xED\xB0\x80", R"("\udfff\udc00")"},
      // Not a surrogate's three bytes: each invalid byte as Quote writes it.
      {"a\xED\x9F", R"("a\xed\x9f")"},
      {"\xED\xA0", R"("\xed\xa0")"},
      {"\xED\xA0" "A", R"("\xed\xa0A")"},
      {"ok\xFF\xC3", R"("ok\xff\xc3")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"", R"("")"},
  };
  // The message uses Quote, so a failing input is shown by its raw bytes and not by the function
  // under test.
  for (const auto& c : cases) EXPECT_EQ(QuoteAsSent(c.in), c.out) << Quote(c.in);
}

}  // namespace
}  // namespace kuvo::unicode
