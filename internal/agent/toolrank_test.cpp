/*
 * Checks the pure helpers behind tool ranking and the tool-call loop by calling them directly,
 * with no agent, model or storage. The early tests pin the signals one by one: intent points, stem
 * matching, arithmetic and word overlap. The pickTools tests then check how those signals combine
 * with priority, skill boosts and the cap to give the final order. The last tests cover call keys
 * and stored previews, including values that have no JSON form.
 */
#include "internal/agent/toolrank.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kuvo::agent {
namespace {

using nlohmann::json;

llm::ToolSpec offered(std::string name, std::string description = "") {
  llm::ToolSpec t;
  t.Name = std::move(name);
  t.Description = std::move(description);
  return t;
}

std::vector<std::string> names(const std::vector<llm::ToolSpec>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

// The whole map is compared, so an unexpected extra tool fails a case just as a wrong score does.
TEST(IntentScores, RulesAddTheirWeightOnce) {
  struct Case {
    const char* text;
    std::map<std::string, int> want;
  };
  const Case cases[] = {
      // "dolar" and the whole word "kur" are stems of one rule: 4 points, not 8.
      {"Dolar kur ne?", {{"web.exchange_rate", 4}}},
      // Whole-word stem of the first rule plus a prefix stem of the second.
      {"okumak", {{"fs.read_text", 5}}},
      // The Turkish letter folds onto the substring stem.
      {"Saat kaç?", {{"kuvo.now", 2}}},
      {"3x4", {{"calc.eval", 4}}},
      {"Müşteri", {{"biz.find", 1}, {"biz.add", 1}, {"biz.update", 1}, {"biz.summary", 1}}},
      {"", {}},
      {"?!. ,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(intentScores(c.text), c.want) << c.text;
}

// Matching runs one way: the word must begin with the stem. "kur" matches the word "kuru", but
// "kadarlar" is longer than "kadar" and does not.
TEST(StemMatches, ThreeKinds) {
  const std::string folded = "kuru ne kadar www.site";
  const auto words = wordsOf(folded);
  EXPECT_TRUE(stemMatches("=kuru", folded, words));
  EXPECT_FALSE(stemMatches("=kur", folded, words));
  EXPECT_TRUE(stemMatches("kur", folded, words));
  EXPECT_TRUE(stemMatches("ne kad", folded, words));
  EXPECT_TRUE(stemMatches("www.", folded, words));
  EXPECT_FALSE(stemMatches("kadarlar", folded, words));
}

// The letter x counts only when it touches both digits, so "3x4" passes and "3 x 4" does not,
// while * may have blanks around it. A date such as 12/05/2024 also counts.
TEST(HasArithmetic, OperatorsBetweenDigits) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"3x4", true},        {"3 * 4", true},      {"3 ÷ 4", true},  {"3 × 4", true},
      {"2+2 kaç", true},    {"12/05/2024", true}, {"2^10", true},   {"3 x 4", false},
      {"5 - 3", false},     {"%50", false},       {"a+b", false},   {"3 +", false},
      {"+3", false},        {"x4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasArithmetic(c.text), c.want) << c.text;
}

TEST(PickTools, OrdersByScoreThenPriorityThenName) {
  const std::vector<llm::ToolSpec> tools = {offered("zzz.custom"), offered("web.fetch"),
                                            offered("ui.form"), offered("biz.find"),
                                            offered("web.exchange_rate")};
  EXPECT_TRUE(pickTools({}, "dolar", {}).empty());
  // No words: priority rank decides, ties by name, unlisted tools last.
  EXPECT_EQ(names(pickTools(tools, "??", {})),
            (std::vector<std::string>{"biz.find", "web.exchange_rate", "ui.form", "web.fetch",
                                      "zzz.custom"}));
  // Without words this tool came second, behind biz.find; the 4 points for "dolar" outweigh the
  // priority rank.
  EXPECT_EQ(names(pickTools(tools, "dolar kaç", {}))[0], "web.exchange_rate");
}

// In the first case kuvo.now has only the 2 points of "saat kaç", so it is dropped like
// web.search, while calc.eval scores enough to stay without being named by a skill.
TEST(PickTools, SkillsFilterAndBoost) {
  const std::vector<llm::ToolSpec> tools = {offered("kuvo.now"), offered("calc.eval"),
                                            offered("web.search"), offered("unit.list")};
  // "nedir" gives web.search 2 points: below 3 and not named by a skill, so it goes.
  EXPECT_EQ(names(pickTools(tools, "kare kök nedir, saat kaç", {"unit.list"})),
            (std::vector<std::string>{"unit.list", "calc.eval"}));
  // A skill's tool (0 + 5) sorts before a tool with 4 points.
  EXPECT_EQ(names(pickTools(tools, "3*4", {"unit.list"})),
            (std::vector<std::string>{"unit.list", "calc.eval"}));
  // When the filter would drop every tool, all stay.
  EXPECT_EQ(pickTools(tools, "merhaba", {"missing.tool"}).size(), tools.size());
}

TEST(PickTools, OverlapWithNameAndDescription) {
  const std::vector<llm::ToolSpec> tools = {offered("a.tool", "Hava durumu tahmini"),
                                            offered("b.tool", "Başka bir şey")};
  const auto words = wordsOf("hava tahmini ve durumu");
  // Three words of the text occur in the description, so the expected 2 is the cap; "ve" is too
  // short to count.
  EXPECT_EQ(overlapScore(tools[0], words), 2);
  EXPECT_EQ(overlapScore(tools[1], words), 0);
  EXPECT_EQ(names(pickTools(tools, "hava durumu", {}))[0], "a.tool");
}

TEST(PickTools, AtMostFifty) {
  std::vector<llm::ToolSpec> tools;
  // Starting at 100 keeps every name at three digits, and the one-letter text "x" is too short to
  // score by overlap.
  for (int i = 0; i < 60; ++i) tools.push_back(offered("t" + std::to_string(100 + i)));
  EXPECT_EQ(pickTools(tools, "x", {}).size(), 50u);
}

TEST(CallKey, IndependentOfMemberOrder) {
  const json a = json::parse(R"({"b":1,"a":{"y":2,"x":"ü<"}})");
  const json b = json::parse(R"({"a":{"x":"ü<","y":2},"b":1})");
  EXPECT_EQ(callKey("t", a), callKey("t", b));
  // Sorting reaches nested objects, and "<" is written as an escape while "ü" stays as it is.
  EXPECT_EQ(callKey("t", a), R"(t|{"a":{"x":"ü\u003c","y":2},"b":1})");
  EXPECT_NE(callKey("t", a), callKey("u", a));
  // This key carries nothing of the arguments, so calls of one tool whose arguments have no JSON
  // form share it.
  EXPECT_EQ(callKey("t", json{{"n", std::numeric_limits<double>::quiet_NaN()}}), "t|?");
}

TEST(ToolPreview, CutsLargeMaps) {
  EXPECT_FALSE(ToolPreview(json(), 2000));
  EXPECT_FALSE(ToolPreview(json::object(), 2000));
  const json small = {{"a", 1}};
  EXPECT_EQ(ToolPreview(small, 2000), small);

  // {"k":"xxx..."} is 8 bytes plus the text.
  const json big = {{"k", std::string(2492, 'x')}};
  const auto p = ToolPreview(big, 2000);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["_size"], 2500);
  EXPECT_EQ((*p)["_truncated"], true);
  const std::string preview = (*p)["_preview"];
  // The opening {"k":" takes 6 bytes, so 994 letters fill a preview of 1000 bytes before the
  // ellipsis. The cut text is no longer valid JSON, which is why it is stored as a string.
  EXPECT_EQ(preview, (R"({"k":")" + std::string(994, 'x')) + "\u2026");

  // A value that cannot be encoded gives an error map, not nullopt, so it stays distinct from an
  // absent or empty output.
  const auto bad = ToolPreview(json{{"v", std::numeric_limits<double>::infinity()}}, 2000);
  EXPECT_EQ(bad, (json{{"_error", "çıktı okunamadı"}}));
}

}  // namespace
}  // namespace kuvo::agent
