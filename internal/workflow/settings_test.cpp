#include "internal/workflow/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/workflow/test_fakes.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::workflow {
namespace {

using namespace testfakes;
using K = SettingKind;

// The node table: every setting of every type and how it is read.
TEST(NodeSettings, EveryTypeReadsTheSettingsOfTheNodeTable) {
  std::vector<std::string> got;
  for (const std::string& type : NodeTypes()) {
    for (const Setting& s : NodeSettings(type)) {
      got.push_back(type + "." + std::string(s.key) + ":" +
                    std::to_string(static_cast<int>(s.kind)));
    }
  }
  auto at = [](const char* setting, K kind) {
    return std::string(setting) + ":" + std::to_string(static_cast<int>(kind));
  };
  EXPECT_THAT(got, ::testing::ElementsAre(
                       at("memory.limit", K::kNumber), at("rag.query", K::kText),
                       at("rag.limit", K::kNumber), at("skill.query", K::kText),
                       at("skill.arguments", K::kObject), at("llm.prompt", K::kText),
                       at("llm.system", K::kText), at("llm.model", K::kText),
                       at("llm.temperature", K::kNumber), at("tool.name", K::kText),
                       at("tool.input", K::kObject), at("condition.left", K::kText),
                       at("condition.op", K::kText), at("condition.right", K::kText),
                       at("loop.items", K::kText), at("transform.template", K::kText),
                       at("transform.json", K::kBool), at("output.template", K::kText)));
  EXPECT_TRUE(NodeSettings("input").empty());
  EXPECT_TRUE(NodeSettings("magic").empty());
}

// What each JSON type reads as under each kind of setting: the value read, or a refusal (the
// JSON text "refused") that Validate reports under the setting's field. Every setting of every
// node type goes through the whole table, both through the reader and through Validate.
struct readCase {
  const char* name;
  json value;  // discarded: the key is left out
  json text, number, boolean, object;
};

TEST(ReadSetting, EachJSONTypeUnderEachKindOfEverySetting) {
  const json no = "refused";
  const json kBig = *kuvo::json::Parse("9007199254740993");
  const json kHuge = *kuvo::json::Parse("18446744073709551615");
  const std::vector<readCase> cases = {
      {"absent", json(json::value_t::discarded), "", nullptr, false, json::object()},
      {"null", nullptr, "", nullptr, false, json::object()},
      {"text", "abc", "abc", no, no, no},
      {"blank text", "  ", "  ", nullptr, false, json::object()},
      {"whole number as text", " 5 ", " 5 ", 5, no, no},
      {"large whole number as text", "9007199254740993", "9007199254740993", kBig, no, no},
      {"fraction as text", "0.7", "0.7", 0.7, no, no},
      {"number with a word", "5 adet", "5 adet", no, no, no},
      {"infinity as text", "Inf", "Inf", no, no, no},
      {"boolean as text", " true ", " true ", no, true, no},
      {"capital boolean as text", "TRUE", "TRUE", no, no, no},
      {"one placeholder", " {{t}} ", " {{t}} ", no, no, "{{t}}"},
      {"two placeholders", "{{a}}{{b}}", "{{a}}{{b}}", no, no, no},
      {"object text", R"( {"q": "{{input}}", "n": 9007199254740993} )",
       R"( {"q": "{{input}}", "n": 9007199254740993} )", no, no,
       json{{"q", "{{input}}"}, {"n", kBig}}},
      {"object text with a key no store keeps", "{\"a\xff\": 1, \"a\\ufffd\": 2}",
       "{\"a\xff\": 1, \"a\\ufffd\": 2}", no, no, no},
      {"whole number with a zero fraction as text", "9007199254740993.00", "9007199254740993.00",
       kBig, no, no},
      {"list text", "[1]", "[1]", no, no, no},
      {"integer", 10, "10", 10, no, no},
      {"large integer", kBig, "9007199254740993", kBig, no, no},
      {"largest unsigned", kHuge, "18446744073709551615", kHuge, no, no},
      {"negative integer", -3, "-3", -3, no, no},
      {"float", 0.5, "0.5", 0.5, no, no},
      {"whole float", 2.0, "2", 2.0, no, no},
      {"true", true, "true", no, true, no},
      {"false", false, "false", no, false, no},
      {"object", json{{"a", "{{input}}"}}, no, no, no, json{{"a", "{{input}}"}}},
      {"empty object", json::object(), no, no, no, json::object()},
      {"list", json::array({"x"}), no, no, no, no},
  };
  const std::map<K, std::string> message = {
      {K::kText, "metin olmalı (sayı ve true/false da yazılabilir)"},
      {K::kNumber, "sayı olmalı"},
      {K::kBool, "true ya da false olmalı"},
      {K::kObject, "nesne ya da tek bir {{yer tutucu}} olmalı"}};
  for (const readCase& c : cases) {
    for (const std::string& type : NodeTypes()) {
      for (const Setting& s : NodeSettings(type)) {
        const std::string key(s.key);
        SCOPED_TRACE(std::string(c.name) + " as " + type + "." + key);
        json config = json::object();
        if (!c.value.is_discarded()) config[key] = c.value;
        const json& want = s.kind == K::kText     ? c.text
                           : s.kind == K::kNumber ? c.number
                           : s.kind == K::kBool   ? c.boolean
                                                  : c.object;
        auto read = ReadSetting(config, key, s.kind);
        std::vector<FieldError> problems = Validate(graph({node("n", type, config)}, {}));
        if (want == no) {
          EXPECT_FALSE(read.has_value()) << *read;
          EXPECT_EQ(problems, (std::vector<FieldError>{
                                  {"nodes[0].config." + key, message.at(s.kind)}}));
          continue;
        }
        ASSERT_TRUE(read.has_value());
        // Numbers as the very numbers they hold: an integer stays that integer.
        EXPECT_EQ(kuvo::json::Encode(*read), kuvo::json::Encode(want));
        EXPECT_EQ(read->type(), want.type());
        EXPECT_THAT(problems, ::testing::IsEmpty());
      }
    }
  }
}

// Only the node's own settings are read: a key of another type, or none, is kept unread.
TEST(ReadSetting, KeysOfOtherTypesAreNotChecked) {
  EXPECT_THAT(Validate(graph({node("a", "llm", json{{"limit", true}, {"input", 5}}),
                              node("b", "input", json{{"template", json::array()}})},
                             {})),
              ::testing::IsEmpty());
  // One item per bad setting, after the node's own items, in the order of the node table.
  Node n = node("t", "llm", json{{"temperature", "sıcak"}, {"system", json::array({"x"})}});
  n.Label = std::string(101, 'l');
  EXPECT_EQ(Validate(graph({node("c", "condition", json{{"left", json::object()}}), n}, {})),
            (std::vector<FieldError>{
                {"nodes[0].config.left", "metin olmalı (sayı ve true/false da yazılabilir)"},
                {"nodes[1].label", "etiket en fazla 100 karakter olabilir"},
                {"nodes[1].config.system", "metin olmalı (sayı ve true/false da yazılabilir)"},
                {"nodes[1].config.temperature", "sayı olmalı"}}));
}

// Only the owner confirms: a consent in a tool's input or a skill's arguments is saved as
// written, and one that a placeholder would fill in at run is refused naming its place.
TEST(ReadSetting, AConsentIsWrittenNeverFilledIn) {
  struct Case {
    const char* name;
    const char* type;
    json value;          // of the node's object setting
    bool refused;
  };
  const std::vector<Case> cases = {
      {"one placeholder", "tool", json{{"confirmed", "{{karar.arguments.confirmed}}"}}, true},
      {"placeholder with blanks", "tool", json{{"confirmed", " {{ karar.ok }} "}}, true},
      {"placeholder inside text", "tool", json{{"confirmed", "evet {{input}}"}}, true},
      {"placeholder in a list", "tool", json{{"confirmed", json::array({"{{input}}"})}}, true},
      {"placeholder in object text", "tool", R"({"id": 1, "confirmed": "{{karar.ok}}"})", true},
      {"skill arguments", "skill", json{{"confirmed", "{{karar.ok}}"}}, true},
      {"true", "tool", json{{"confirmed", true}, {"id", "{{karar.id}}"}}, false},
      {"false", "tool", json{{"confirmed", false}}, false},
      {"true in object text", "tool", R"({"id": "{{karar.id}}", "confirmed": true})", false},
      {"skill arguments true", "skill", json{{"confirmed", true}}, false},
      {"braces that are no placeholder", "tool", json{{"confirmed", "{{ a b }}"}}, false},
      {"a deeper member of that name", "tool", json{{"data", {{"confirmed", "{{input}}"}}}}, false},
      {"the whole input one placeholder", "tool", "{{karar.arguments}}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string(c.type) == "tool" ? "input" : "arguments";
    json config = {{key, c.value}};
    config[std::string(c.type) == "tool" ? "name" : "query"] = "biz.delete";
    std::vector<FieldError> problems = Validate(graph({node("n", c.type, config)}, {}));
    if (!c.refused) {
      EXPECT_THAT(problems, ::testing::IsEmpty());
      continue;
    }
    EXPECT_EQ(problems, (std::vector<FieldError>{
                            {"nodes[0].config." + key + ".confirmed",
                             "onay yer tutucuyla verilemez; onayı akışın sahibi buraya true "
                             "yazarak verir"}}));
  }
  // A node type that reads no such setting keeps the key unread.
  EXPECT_THAT(Validate(graph({node("m", "llm", json{{"input", {{"confirmed", "{{x}}"}}}})}, {})),
              ::testing::IsEmpty());
}

// The run checks read required settings as the engine reads them: a number is a prompt.
TEST(ReadSetting, RequiredSettingsReadNumbersAndBooleansAsTheirText) {
  Workflow w = graph({node("i", "input"), node("m", "llm", json{{"prompt", 5}}),
                      node("c", "condition", json{{"left", true}, {"op", 5}, {"right", false}}),
                      node("o", "output")},
                     {edge("i", "m"), edge("m", "c"), edge("c", "o", "true")});
  EXPECT_EQ(Check(w), (std::vector<FieldError>{{"nodes[2].config.op", "geçersiz operatör: 5"}}));
}

}  // namespace
}  // namespace kuvo::workflow
