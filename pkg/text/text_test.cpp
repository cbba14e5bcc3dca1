#include "pkg/text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuvo::text {
namespace {

TEST(FoldTRTest, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"İSTANBUL Işık ÇĞÖŞÜ", "istanbul isik cgosu"},
      {"çğıöşü İÇĞÖŞÜI", "cgiosu icgosui"},
      {"Â", "â"},
      {"Ânı ÊÎ", "âni êî"},  // accents outside the table stay
      {"  Saat 12:30, tamam?\t\n", "  saat 12:30, tamam?\t\n"},
      {"ΑΒΓ Жук", "αβγ жук"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldTR(c.in), c.out) << c.in;
}

TEST(FoldSearchTest, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ıİîÎ şŞ ğĞ üÜûÛ öÖ çÇ âÂ", "iiii ss gg uuuu oo cc aa"},
      {"Kullanıcı İzmir'de YAŞIYOR.", "kullanici izmir'de yasiyor."},
      {"Hâlâ", "hala"},
      {"ÊÔ", "êô"},  // other accents only lower-case
      {"ABC 12", "abc 12"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldSearch(c.in), c.out) << c.in;
}

TEST(FoldCaseTest, TheFourIsMeetAndNothingElseIsFolded) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"I ı İ i", "i i i i"},
      {"IŞIK SOKAĞI", "işik sokaği"},
      {"ışık", "işik"},
      {"ÇAĞRI çağrı", "çağri çağri"},
      {"DİYARBAKIR", "diyarbakir"},
      {"İSTANBUL", "istanbul"},
      {"Merhaba Dünya ÖÜ", "merhaba dünya öü"},
      {"Hâlâ ÂÎ", "hâlâ âî"},  // marks stay: only case is folded
      {"ΑΒΓ Жук", "αβγ жук"},
      {"  12:30, tamam?\t", "  12:30, tamam?\t"},
      {"a\xff", "a\xef\xbf\xbd"},  // an invalid byte as ToLower makes it
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.in), c.out) << c.in;
}

TEST(SearchStemTest, CutsUpToFourTrailingRunesWhileFourRemain) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"ev", "ev"},
      {"kedi", "kedi"},             // four runes: nothing to cut
      {"kediler", "kedi"},          // seven: three cut
      {"kargolar", "karg"},         // eight: four cut
      {"kargolarım", "kargol"},     // ten: never more than four cut
      {"öğrenciler", "öğrenc"},     // runes, not bytes, are counted and cut
      {"çığ", "çığ"},
      {"şğüöç", "şğüö"},
  };
  for (const auto& c : cases) EXPECT_EQ(SearchStem(c.in), c.out) << c.in;
  EXPECT_EQ(SearchStems({"kargolar", "ev"}), (std::vector<std::string>{"karg", "ev"}));
}

}  // namespace
}  // namespace kuvo::text
