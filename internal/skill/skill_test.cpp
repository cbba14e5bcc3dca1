/*
 * Pins down the behaviour of Normalize, Validate, Invalid, Clone, ToolName and the JSON reading
 * and writing. Tests start from the small skill that draft() returns and change a few members.
 * Validation is checked through a table whose cases alter an already normalised draft and list the
 * exact errors expected, messages and order included. Rewording a message or moving a check in
 * Validate therefore needs the same change here.
 */
#include "internal/skill/skill.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "pkg/errors/errors.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::skill {
namespace {

using nlohmann::json;

// Version and executor type are left empty, so this skill passes Validate only after Normalize has
// filled them.
Skill draft() {
  Skill s;
  s.Name = "report";
  s.Description = "Aylık raporu hazırlar";
  s.Status = "draft";
  return s;
}

Parameter param(std::string name, std::string type = "string") {
  Parameter p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  return p;
}

TEST(Normalize, FillsDefaultsOfAMinimalDraft) {
  Skill s = draft();
  // Blanks and a tab around the name would break the name pattern if Normalize did not trim them.
  s.Name = "  report\t";
  Normalize(s);
  EXPECT_TRUE(Validate(s).empty());
  EXPECT_EQ(s.Name, "report");
  EXPECT_EQ(s.Version, "1.0.0");
  EXPECT_EQ(s.ExecutorType, "tool");
  EXPECT_TRUE(s.Parameters.empty() && s.Examples.empty() && s.Permissions.empty() &&
              s.Tags.empty());
  EXPECT_FALSE(s.ExecutorConfig.has_value());
}

TEST(Normalize, CleansTagsAndPermissions) {
  Skill s = draft();
  // The first two become the same "alpha" and the empty one goes. The dotted capital İ has to come
  // out as a plain i.
  s.Tags = {" Alpha ", "alpha", "", "ÇİZİM"};
  // Permissions keep their case, so only " read" is a repeat; "Read" survives as entry 1 and then
  // fails the permission pattern below.
  s.Permissions = {"read", " read", "Read"};
  s.Status = " active";
  Normalize(s);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"alpha", "çizim"}));
  EXPECT_EQ(s.Permissions, (std::vector<std::string>{"read", "Read"}));
  EXPECT_EQ(s.Status, " active");  // not trimmed: fails validation below
  // A status other than draft also asks for the executor's tool.
  auto errs = Validate(s);
  // Validate reports in its own order: status, then the executor settings, then permissions.
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].Field, "status");
  EXPECT_EQ(errs[1].Field, "executorConfig");
  EXPECT_EQ(errs[2], (FieldError{"permissions[1]",
                                 "küçük harfle başlamalı; boşluk içermemeli (ör. catia.write)"}));
}

TEST(Validate, RulesAndMessages) {
  const std::string name_msg =
      "küçük harfle başlamalı; yalnızca küçük harf, rakam ve _ içermeli; 2-64 karakter olmalı";
  const std::string pname_msg = "harf veya _ ile başlamalı; yalnızca harf, rakam ve _ içermeli";
  const std::string schema_msg = "JSON Schema'nın \"type\" alanı \"object\" olmalı";
  // The expected text for a key that is empty or holds a NUL; the argument is the key as quoted in
  // the message, with NUL shown as \x00.
  auto key_msg = [](std::string quoted) {
    return "anahtar boş olamaz ve NUL karakteri içeremez: " + quoted;
  };
  // `change` runs after Normalize, so its values reach Validate untouched. An empty `want` means
  // the skill must be valid.
  struct Case {
    std::string label;
    std::function<void(Skill&)> change;
    std::vector<FieldError> want;
  };
  const std::vector<Case> cases = {
      {"one-letter name", [](Skill& s) { s.Name = "r"; }, {{"name", name_msg}}},
      {"upper-case letter", [](Skill& s) { s.Name = "Report"; }, {{"name", name_msg}}},
      {"hyphen", [](Skill& s) { s.Name = "my-report"; }, {{"name", name_msg}}},
      {"leading digit", [](Skill& s) { s.Name = "1report"; }, {{"name", name_msg}}},
      {"65 characters", [](Skill& s) { s.Name = "r" + std::string(64, 'x'); }, {{"name", name_msg}}},
      {"64 characters", [](Skill& s) { s.Name = "r" + std::string(63, 'x'); }, {}},
      {"empty description", [](Skill& s) { s.Description.clear(); },
       {{"description", "boş olamaz (vektör aramanın temelidir)"}}},
      {"2000 Turkish characters", [](Skill& s) {
         // 4000 bytes but 2000 runes, exactly at the limit: this would fail if the length were
         // taken in bytes.
         s.Description.clear();
         for (int i = 0; i < 2000; ++i) s.Description += "ş";
       },
       {}},
      {"2001 characters", [](Skill& s) { s.Description = std::string(2001, 'a'); },
       {{"description", "en fazla 2000 karakter olabilir"}}},
      {"version", [](Skill& s) { s.Version = "1.0"; },
       {{"version", "MAJOR.MINOR.PATCH biçiminde olmalı (ör. 1.0.0)"}}},
      {"non-ASCII digit in version", [](Skill& s) { s.Version = "1.0.٣"; },
       {{"version", "MAJOR.MINOR.PATCH biçiminde olmalı (ör. 1.0.0)"}}},
      {"status", [](Skill& s) { s.Status = "Active"; },
       {{"status", "draft, active veya disabled olmalı"},
        {"executorConfig",
         "\"tool\" yürütücüsü için \"tool\" alanı zorunlu (taslakta zorunlu değil)"}}},
      {"active without tool", [](Skill& s) { s.Status = "active"; },
       {{"executorConfig",
         "\"tool\" yürütücüsü için \"tool\" alanı zorunlu (taslakta zorunlu değil)"}}},
      {"active llm without prompt", [](Skill& s) {
         // Disabled is not draft, so the prompt is required. The "tool" member does not help an
         // llm skill, and a prompt of blanks counts as none.
         s.Status = "disabled";
         s.ExecutorType = "llm";
         s.ExecutorConfig = json{{"tool", "kuvo.echo"}, {"prompt", "  "}};
       },
       {{"executorConfig",
         "\"llm\" yürütücüsü için \"prompt\" alanı zorunlu (taslakta zorunlu değil)"}}},
      {"tool not a string", [](Skill& s) {
         // The member is present but is not a string, which gives the same error as a missing one.
         s.Status = "active";
         s.ExecutorConfig = json{{"tool", 42}};
       },
       {{"executorConfig",
         "\"tool\" yürütücüsü için \"tool\" alanı zorunlu (taslakta zorunlu değil)"}}},
      {"active with tool", [](Skill& s) {
         s.Status = "active";
         s.ExecutorConfig = json{{"tool", "kuvo.echo"}};
       },
       {}},
      {"unknown executor, config not examined", [](Skill& s) {
         // Active and without settings, yet no executorConfig error is expected, because an
         // unknown type names no required member.
         s.Status = "active";
         s.ExecutorType = "http";
       },
       {{"executorType", "tool veya llm olmalı"}}},
      {"51 parameters", [](Skill& s) { s.Parameters.assign(51, param("")); },
       {{"parameters", "en fazla 50 parametre olabilir"}}},
      {"repeated parameter", [](Skill& s) { s.Parameters = {param("x"), param("x")}; },
       {{"parameters[1].name", "\"x\" birden fazla kez tanımlanmış"}}},
      {"bad repeated parameter", [&](Skill& s) { s.Parameters = {param("1x"), param("1x")}; },
       {{"parameters[0].name", pname_msg}, {"parameters[1].name", pname_msg}}},
      {"parameter type and description", [](Skill& s) {
         // An empty type is not one of the six allowed, and 501 characters is one too many. Both
         // errors belong to entry 1, type first; entry 0 shows that a leading underscore is fine.
         Parameter p = param("q", "");
         p.Description = std::string(501, 'd');
         s.Parameters = {param("_ok", "object"), p};
       },
       {{"parameters[1].type", "string, number, integer, boolean, array veya object olmalı"},
        {"parameters[1].description", "en fazla 500 karakter olabilir"}}},
      {"empty input schema", [](Skill& s) { s.InputSchema = json::object(); },
       {{"inputSchema", schema_msg}}},
      {"output schema of another type", [](Skill& s) {
         // A valid input schema beside the bad output schema shows that each is judged by itself.
         s.InputSchema = json{{"type", "object"}};
         s.OutputSchema = json{{"type", "array"}};
       },
       {{"outputSchema", schema_msg}}},
      {"21 examples, empty ones still reported", [](Skill& s) {
         // One example over the limit, and entries 3 and 20 are still checked one by one after the
         // count error.
         s.Examples.assign(21, Example{"rapor hazırla", std::nullopt});
         s.Examples[3].Input.clear();
         s.Examples[20].Input = std::string(501, 'e');
       },
       {{"examples", "en fazla 20 örnek olabilir"},
        {"examples[3].input", "boş olamaz ve en fazla 500 karakter olabilir"},
        {"examples[20].input", "boş olamaz ve en fazla 500 karakter olabilir"}}},
      {"keys no store keeps, each place named", [](Skill& s) {
         // The length is passed because a string built from the literal alone would stop at the
         // NUL and be empty.
         const std::string nul("\0", 1);
         Parameter p = param("q");
         p.Default = json{{"a" + nul, 1}};
         s.Parameters = {param("ok"), p};
         // The empty key sits one level down, so the error names "inputSchema.properties", the
         // object that holds it.
         s.InputSchema = json{{"type", "object"}, {"properties", {{"", json::object()}}}};
         s.ExecutorConfig = json{{"tool", "kuvo.echo"}, {"args", {{nul, 1}}}};
         // The bad key is in the second element of the list, hence "list[1]" in the expected path.
         s.Examples = {Example{"rapor", json{{"list", {1, {{"k" + nul, 2}}}}}}};
       },
       {{"parameters[1].default", key_msg("\"a\\x00\"")},
        {"inputSchema.properties", key_msg("\"\"")},
        {"executorConfig.args", key_msg("\"\\x00\"")},
        {"examples[0].arguments.list[1]", key_msg("\"k\\x00\"")}}},
      {"21 permissions", [](Skill& s) {
         // The names p0 to p20 all match the permission pattern, leaving only the count to report.
         for (int i = 0; i < 21; ++i) s.Permissions.push_back("p" + std::to_string(i));
       },
       {{"permissions", "en fazla 20 izin olabilir"}}},
      {"tags", [](Skill& s) {
         // Twenty short tags plus one of 33 characters make 21 entries, so both the count and
         // entry 20 are reported.
         for (int i = 0; i < 20; ++i) s.Tags.push_back("t" + std::to_string(i));
         s.Tags.push_back(std::string(33, 't'));
       },
       {{"tags", "en fazla 20 etiket olabilir"},
        {"tags[20]", "en fazla 32 karakter olabilir"}}},
      {"all failures in order", [](Skill& s) {
         // Breaks five rules at once to fix their order. Status "on" would also ask for the
         // executor's settings, but the unknown executor type suppresses that error.
         s.Name = "X";
         s.Description.clear();
         s.Version = "x";
         s.Status = "on";
         s.ExecutorType = "x";
       },
       {{"name", name_msg},
        {"description", "boş olamaz (vektör aramanın temelidir)"},
        {"version", "MAJOR.MINOR.PATCH biçiminde olmalı (ör. 1.0.0)"},
        {"status", "draft, active veya disabled olmalı"},
        {"executorType", "tool veya llm olmalı"}}},
  };
  for (const Case& c : cases) {
    // Each case gets its own normalised draft, so no change leaks into the next one.
    Skill s = draft();
    Normalize(s);
    c.change(s);
    // Comparing whole lists also catches extra, missing or reordered errors.
    EXPECT_EQ(Validate(s), c.want) << c.label;
  }
}

TEST(Validate, ErrorCarriesEveryItem) {
  Error err = Invalid({{"name", "x"}, {"tags[0]", "y"}});
  EXPECT_EQ(err.Message(), "skill geçersiz — name: x; tags[0]: y");
  // The message alone is not enough: callers can get the fields back from the error, so the
  // payload must still be there after Invalid moved it.
  ASSERT_NE(errors::As<ValidationError>(err), nullptr);
  EXPECT_EQ(errors::As<ValidationError>(err)->Errors.size(), 2u);
}

TEST(Skill, CloneSharesNothing) {
  Skill s = draft();
  // Nested values are used so that a copy sharing inner data would show up; the copy is changed
  // below and the original compared.
  s.ExecutorConfig = json{{"tool", "kuvo.echo"}, {"nested", {{"list", {1, 2}}}}};
  s.Parameters = {param("q")};
  s.Parameters[0].Default = json{{"a", {1}}};
  s.Embedding = {1, 2};
  Skill c = s.Clone();
  (*c.ExecutorConfig)["nested"]["list"].push_back(3);
  c.Parameters[0].Default["a"].push_back(2);
  c.Embedding[0] = 9;
  EXPECT_EQ((*s.ExecutorConfig)["nested"]["list"], json({1, 2}));
  EXPECT_EQ(s.Parameters[0].Default, json({{"a", {1}}}));
  EXPECT_EQ(s.Embedding[0], 1);
}

TEST(Skill, ToolName) {
  // Covers absent settings, a value that is not a string, padding that must be kept, and settings
  // without the member.
  const std::vector<std::pair<std::optional<json>, std::string>> cases = {
      {std::nullopt, ""},
      {json{{"tool", 42}}, ""},
      {json{{"tool", " kuvo.echo "}}, " kuvo.echo "},
      {json{{"prompt", "x"}}, ""},
  };
  for (const auto& [config, want] : cases) {
    Skill s;
    s.ExecutorConfig = config;
    EXPECT_EQ(s.ToolName(), want);
  }
}

TEST(SkillJSON, WritesListsAndLeavesOutEmptyObjects) {
  Skill s = draft();
  Normalize(s);
  s.ID = "skill_1";
  // Present but empty, so it must not appear in the output; neither must the embedding set next.
  s.InputSchema = json::object();
  s.Embedding = {0.5f};
  Parameter p = param("q");
  p.Required = true;
  p.Default = "x";
  s.Parameters = {p, param("n", "number")};
  // One example with empty arguments and one with a member: only the second may write "arguments".
  s.Examples = {{"rapor", json::object()}, {"özet", json{{"q", 1}}}};
  // The kuvo:: prefix is needed because plain `json` means the nlohmann type in this scope.
  std::string out = kuvo::json::Encode(nlohmann::ordered_json(s));
  EXPECT_EQ(out,
            "{\"id\":\"skill_1\",\"name\":\"report\",\"description\":\"Aylık raporu hazırlar\","
            "\"version\":\"1.0.0\",\"status\":\"draft\",\"parameters\":[{\"name\":\"q\","
            "\"type\":\"string\",\"required\":true,\"default\":\"x\"},{\"name\":\"n\","
            "\"type\":\"number\"}],\"executorType\":\"tool\",\"examples\":[{\"input\":\"rapor\"},"
            "{\"input\":\"özet\",\"arguments\":{\"q\":1}}],\"permissions\":[],\"tags\":[],"
            "\"createdAt\":\"0001-01-01T00:00:00Z\",\"updatedAt\":\"0001-01-01T00:00:00Z\"}");
}

TEST(SkillJSON, DecodesBodies) {
  // The upper-case key must still fill Name, and the unknown key must not cause an error.
  auto body = kuvo::json::Parse(R"({"NAME":"report","description":"d","executorConfig":{"tool":"t"},
      "inputSchema":{},"parameters":[{"name":"q","type":"string","required":true,"default":[1]}],
      "examples":[{"input":"x","arguments":{"a":1}}],"tags":["a"],"unknown":1})");
  ASSERT_TRUE(body.has_value());
  auto s = DecodeSkill(*body);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Name, "report");
  EXPECT_EQ(s->ToolName(), "t");
  // An empty object in the body stays present, unlike the missing output schema, so Validate can
  // still reject it.
  ASSERT_TRUE(s->InputSchema.has_value());
  EXPECT_TRUE(s->InputSchema->empty());
  EXPECT_FALSE(s->OutputSchema.has_value());
  ASSERT_EQ(s->Parameters.size(), 1u);
  EXPECT_TRUE(s->Parameters[0].Required);
  EXPECT_EQ(s->Parameters[0].Default, json({1}));
  EXPECT_EQ(s->Examples[0].Arguments, json({{"a", 1}}));

  // Each body is valid JSON with one value of the wrong type. They must stay parseable, as the
  // result of Parse is used below without a check.
  for (const char* bad : {R"({"name":1})", R"({"parameters":{}})", R"({"parameters":[1]})",
                          R"({"executorConfig":"x"})", R"({"examples":[{"arguments":[]}]})",
                          R"({"tags":"a"})", R"([])"}) {
    EXPECT_FALSE(DecodeSkill(*kuvo::json::Parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kuvo::skill
