/*
 * Checks both encoders against known texts and that Decode reverses Encode and refuses malformed
 * input.
 */
#include "pkg/base64/base64.hpp"

#include <gtest/gtest.h>

namespace kuvo::base64 {
namespace {

TEST(Base64, RoundTripsEveryPaddingLength) {
  struct Case {
    std::string raw, encoded;
  };
  // The explicit length keeps the zero byte, which would otherwise end the string.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{std::string("\xff\x00\xfe", 3), "/wD+"}}) {
    EXPECT_EQ(Encode(c.raw), c.encoded);
    auto back = Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.raw);
  }
}

TEST(Base64, URLFormUsesDashUnderscoreAndNoPadding) {
  struct Case {
    std::string raw, encoded;
  };
  // 32 bytes are 256 bits: 42 full characters and four bits, 1111, filled up to 111100 = 60, which
  // is '8'.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                        Case{std::string("\xfb\xff\xbf", 3), "-_-_"},
                        Case{std::string(32, '\xff'), std::string(42, '_') + "8"}}) {
    EXPECT_EQ(EncodeURL(c.raw), c.encoded);
  }
}

TEST(Base64, RefusesMalformedText) {
  // "-_8=" fails because Decode knows the standard alphabet only.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zm 9", "=Zm9",
                               "Zm9v\n", "-_8="}) {
    auto r = Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrCorrupt));
  }
}

}  // namespace
}  // namespace kuvo::base64
