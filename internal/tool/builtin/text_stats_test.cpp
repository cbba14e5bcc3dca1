/*
 * Checks textStatsHandler by calling it directly, with no registry or executor between. A table of
 * texts pins the counting rules, a second test the bounds of topWords, and a third the refusal of
 * blank or non-text input. The tests share no state: each builds its input and goes through one
 * helper that supplies a background context and a tool record holding only a name.
 */
#include <gtest/gtest.h>

#include "internal/tool/builtin/test_helpers.hpp"

#include "internal/tool/builtin/calc.hpp"

namespace kuvo::tool::builtin {
namespace {

using nlohmann::json;

kuvo::Result<json> stats(const json& input) {
  return textStatsHandler(Context::Background(), testutil::toolNamed("text.stats"), input);
}

// Builds the expected topWords array in the given order; JSON arrays compare by position, so a
// wrong ranking fails too.
json words(std::initializer_list<std::pair<const char*, int>> list) {
  json out = json::array();
  for (const auto& [w, n] : list) out.push_back({{"word", w}, {"count", n}});
  return out;
}

TEST(TextStatsTest, Counts) {
  struct Case {
    std::string text;
    json want;  // the entries to compare; others are not checked
  };
  const std::vector<Case> cases = {
      {"Merhaba dünya",
       {{"characters", 13},
        {"words", 2},
        {"lines", 1},
        {"sentences", 1},
        {"readingMin", 0.01},
        {"topWords", words({{"dünya", 1}, {"merhaba", 1}})}}},
      {"Ev ev EV evler.", {{"words", 4}, {"sentences", 1}, {"topWords", words({{"evler", 1}})}}},
      {"e-posta e-posta", {{"words", 2}, {"topWords", words({{"posta", 2}})}}},
      {"Bekle... Tamam!", {{"sentences", 4}}},
      {"Pi 3.14 sayısı", {{"sentences", 1}}},
      {"bir\niki\n", {{"lines", 3}}},
      {"bir\r\niki", {{"lines", 2}, {"words", 2}}},
      {"İSTANBUL istanbul", {{"topWords", words({{"istanbul", 2}})}}},
      {"elma armut elma armut kiraz",
       {{"topWords", words({{"armut", 2}, {"elma", 2}, {"kiraz", 1}})}}},
      {"?!", {{"words", 1}, {"sentences", 2}, {"topWords", json::array()}}},
      {"x", {{"readingMin", 0.005}}},
      {"a\u00a0b\u2003c", {{"words", 3}, {"characters", 5}}},
      {"123 4567 ١٢٣", {{"topWords", words({{"123", 1}, {"4567", 1}, {"١٢٣", 1}})}}},
  };
  // Only the keys listed in want are compared, while the size check catches a key added to or
  // dropped from the six.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = stats({{"text", c.text}});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), 6u);
    for (const auto& [key, want] : c.want.items()) EXPECT_EQ((*got)[key], want) << key;
  }
  // 300 words at 200 a minute make 1.5 minutes.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "söz ";
  EXPECT_EQ((*stats({{"text", many}}))["readingMin"], 1.5);
}

TEST(TextStatsTest, TopWordsLimit) {
  std::string text;
  // Sixty distinct words, more than the cap of 50, so the limit and not the text decides the size.
  for (int i = 0; i < 60; ++i) text += "kelime" + std::to_string(1000 + i) + " ";
  struct Case {
    json top;
    std::size_t want;
  } cases[] = {{nullptr, 10}, {0, 10}, {-5, 10}, {80, 50}, {2.9, 2}, {"3", 10}, {3, 3}};
  for (const Case& c : cases) {
    json input{{"text", text}};
    // A null top stands for leaving the key out.
    if (!c.top.is_null()) input["topWords"] = c.top;
    auto got = stats(input);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["topWords"].size(), c.want) << c.top.dump();
  }
}

TEST(TextStatsTest, BlankTextFails) {
  for (json text : {json(" \t\n "), json(""), json(5), json(nullptr)}) {
    auto got = stats({{"text", text}});
    ASSERT_FALSE(got) << text.dump();
    EXPECT_EQ(testutil::reasonOf(got.error()), "text boş olamaz");
  }
  // Called directly because the handler refuses blank text before it counts sentences.
  EXPECT_EQ(countSentences("  "), 0);
}

}  // namespace
}  // namespace kuvo::tool::builtin
