#include "pkg/html/html.hpp"

#include <gtest/gtest.h>

namespace kuvo::html {
namespace {

TEST(UnescapeString, CharacterReferences) {
  struct tc {
    std::string in;
    std::string want;
  };
  const tc cases[] = {
      {"düz metin", "düz metin"},
      {"&amp; &lt; &gt; &quot; &apos;", "& < > \" '"},
      {"&ouml;&Ccedil;&scedil;&#x131;&#304;&#X11F;", "öÇşıİğ"},
      {"&copy 2024 &copy;", "© 2024 ©"},           // legacy name without ";"
      {"&notit; &notin;", "¬it; ∉"},               // longest legacy prefix, then the full name
      {"&NotEqualTilde; &nGt;", "≂̸ ≫⃒"},           // two code points
      {"&bogus; & &; &#; &#x; &", "&bogus; & &; &#; &#x; &"},
      {"&#65&#66;&#x43", "ABC"},
      {"&#0; &#xD800; &#1114112; &#99999999999999999999;", "\uFFFD \uFFFD \uFFFD \uFFFD"},
      {"&#128;&#x9f;", "€Ÿ"},                      // the windows-1252 replacements
      {"&amp;amp;", "&amp;"},                       // decoded once
      {"a&nbsp;b", "a\u00A0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeString(c.in), c.want) << c.in;
}

TEST(UnescapeString, LongRunsOfAmpersands) {
  // Every "&" looks ahead a bounded distance, so hostile input stays linear.
  std::string in(200000, '&');
  EXPECT_EQ(UnescapeString(in), in);
  std::string names;
  for (int i = 0; i < 20000; ++i) names += "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  EXPECT_EQ(UnescapeString(names), names);
}

}  // namespace
}  // namespace kuvo::html
