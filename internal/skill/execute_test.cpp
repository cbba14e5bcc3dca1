/*
 * Runs stored skills through ExecuteSkill with an in-memory repository, a fake tool registry and
 * executor, and a recording bus. The table test breaks a working skill or its surroundings and
 * expects a refusal before the tool is called; the other test follows successful calls and one
 * failing call through to the result and the event. In both, SetTools attaches the fakes and the
 * skill is put in the repository before ExecuteSkill is called.
 */
#include <gtest/gtest.h>

#include "internal/event/recording_bus.hpp"
#include "internal/skill/memory_repo.hpp"
#include "internal/skill/service.hpp"
#include "internal/skill/test_fakes.hpp"

namespace kuvo::skill {
namespace {

using nlohmann::json;
using testing::FakeChecker;
using testing::FakeToolExecutor;

const Context bg = Context::Background();

Parameter required(std::string name) {
  Parameter p;
  p.Name = std::move(name);
  p.Type = "string";
  p.Required = true;
  return p;
}

// Passes each check of ExecuteSkill as long as "message" is given, so a table row has to spoil
// only the part it is about. The additional "extra" setting shows that unknown configuration is
// tolerated.
Skill runnable() {
  Skill s;
  s.ID = "skill_echo";
  s.Name = "echo";
  s.Description = "Söyleneni geri söyler";
  s.Status = "active";
  s.ExecutorType = "tool";
  s.ExecutorConfig = json{{"tool", "kuvo.echo"}, {"extra", 1}};
  s.Parameters = {required("message")};
  return s;
}

TEST(ExecuteSkill, ChecksInOrder) {
  struct Case {
    std::string label;
    std::function<void(Skill&)> change;  // null: no skill stored
    bool checker = true;
    bool executor = true;
    json args = json{{"message", "merhaba"}};
    // Left empty in the rows about arguments, which skips the chain check; those are judged by
    // their items instead.
    Error want;                // the sentinel found along the error's chain
    std::string text;          // the error's full text when not empty
    std::vector<FieldError> items{};
  };
  const std::string unsupported = "skill: bu yürütücü tipi henüz desteklenmiyor";
  // The first failing check decides. A disabled skill with type llm is reported as not runnable,
  // since status comes before executor type. The unknown tool gives ErrNotFound while a checker is
  // attached; without one the name goes unchecked and the missing executor is reported.
  const std::vector<Case> cases = {
      {"no skill", nullptr, true, true, json::object(), ErrNotFound, "skill: bulunamadı"},
      {"draft", [](Skill& s) { s.Status = "draft"; }, true, true, {}, ErrNotRunnable, ""},
      {"disabled, llm too", [](Skill& s) { s.Status = "disabled"; s.ExecutorType = "llm"; },
       true, true, {}, ErrNotRunnable, ""},
      {"llm", [](Skill& s) { s.ExecutorType = "llm"; }, true, true, {},
       ErrUnsupportedExecutor, unsupported + ": llm"},
      {"tool not a string", [](Skill& s) { s.ExecutorConfig = json{{"tool", 42}}; }, true, true,
       {}, ErrUnsupportedExecutor, unsupported + ": executorConfig.tool boş"},
      {"tool unknown to the registry", [](Skill& s) { s.ExecutorConfig = json{{"tool", "gone"}}; },
       true, true, {}, ErrNotFound, ""},
      {"unknown tool, no checker", [](Skill& s) { s.ExecutorConfig = json{{"tool", "gone"}}; },
       false, false, {}, ErrToolSystemMissing, ""},
      {"no executor", [](Skill&) {}, true, false, json::object(), ErrToolSystemMissing, ""},
      {"missing arguments", [](Skill& s) {
         // Null, empty and absent count as missing, while a blank and 0 do not, so a, c and e
         // fail. The reported index is the position in the declared parameters, hence 0, 2 and 4
         // and not 0, 1 and 2.
         s.Parameters = {required("a"), required("b"), required("c"), required("d"),
                         required("e")};
       },
       true, true, json{{"a", nullptr}, {"b", " "}, {"c", ""}, {"d", 0}}, Error(), "",
       {{"parameters[0]", "\"a\" zorunlu"},
        {"parameters[2]", "\"c\" zorunlu"},
        {"parameters[4]", "\"e\" zorunlu"}}},
      {"no arguments at all", [](Skill&) {}, true, true, json(), Error(), "",
       {{"parameters[0]", "\"message\" zorunlu"}}},
  };
  for (const Case& c : cases) {
    auto repo = NewMemoryRepo();
    auto bus = std::make_shared<event::testing::RecordingBus>();
    Service svc(repo, bus);
    auto exec = std::make_shared<FakeToolExecutor>();
    svc.SetTools(c.checker ? std::make_shared<FakeChecker>(std::set<std::string>{"kuvo.echo"})
                           : nullptr,
                 c.executor ? exec : nullptr);
    // Without a change function nothing is stored, so the lookup by id is what fails.
    if (c.change) {
      Skill s = runnable();
      c.change(s);
      ASSERT_FALSE(repo->Create(bg, s));
    }
    auto got = svc.ExecuteSkill(bg, "skill_echo", c.args, "u1", "");
    ASSERT_FALSE(got.has_value()) << c.label;
    if (c.want) {
      EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.label << ": " << got.error().Message();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Message(), c.text) << c.label;
    }
    if (!c.items.empty()) {
      const auto* v = errors::As<ValidationError>(got.error());
      ASSERT_NE(v, nullptr) << c.label;
      EXPECT_EQ(v->Errors, c.items) << c.label;
    }
    // A refusal before the call leaves no trace: neither the tool nor the bus sees it. Only a
    // failure of the tool itself publishes an event.
    EXPECT_TRUE(exec->calls.empty()) << c.label;
    EXPECT_TRUE(bus->Events().empty()) << c.label;
  }
}

TEST(ExecuteSkill, RunsTheToolForTheCaller) {
  auto repo = NewMemoryRepo();
  auto bus = std::make_shared<event::testing::RecordingBus>();
  // A fake clock makes the time in the result comparable for equality.
  auto clock = std::make_shared<timefmt::FakeClock>();
  Service svc(repo, bus, nullptr, clock);
  auto exec = std::make_shared<FakeToolExecutor>();
  svc.SetTools(std::make_shared<FakeChecker>(std::set<std::string>{"kuvo.echo"}), exec);
  ASSERT_FALSE(repo->Create(bg, runnable()));

  // Validation looks only at declared required parameters, so the undeclared argument passes and
  // must reach the tool unchanged.
  const json args = {{"message", "merhaba"}, {"undeclared", true}};
  // An empty user is not refused here but handed on as it is, leaving the decision to the tool
  // side.
  for (std::string user : {"u1", ""}) {
    auto got = svc.ExecuteSkill(bg, "skill_echo", args, user, "192.0.2.7");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->SkillID, "skill_echo");
    EXPECT_EQ(got->SkillName, "echo");
    EXPECT_EQ(got->Tool, "kuvo.echo");
    EXPECT_EQ(got->Output, (json{{"echo", "ok"}}));
    EXPECT_EQ(got->DurationMs, 12);
    EXPECT_EQ(got->At, clock->Now());
    EXPECT_EQ(exec->calls.back().user, user);
    EXPECT_EQ(exec->calls.back().group, "192.0.2.7");
    EXPECT_EQ(exec->calls.back().args, args);
    EXPECT_EQ(exec->calls.back().tool, "kuvo.echo");
  }
  // One event for each of the two passes.
  ASSERT_EQ(bus->Events().size(), 2u);
  EXPECT_EQ(bus->Events()[0].Type, "SkillExecuted");
  EXPECT_EQ(bus->Events()[0].Data,
            (json{{"id", "skill_echo"}, {"name", "echo"}, {"tool", "kuvo.echo"}}));

  // A refusal by the tool side comes back unchanged.
  const Error denied = errors::New("tool: izin yok");
  // Wrapping puts the refusal one level down the chain; errors::Is finds it only if ExecuteSkill
  // returns the executor's error with its chain intact.
  exec->fail = errors::Wrap(denied, "kuvo.echo");
  auto refused = svc.ExecuteSkill(bg, "skill_echo", args, "u2", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), denied));
  EXPECT_EQ(bus->Types().back(), "SkillExecuteFailed");
}

}  // namespace
}  // namespace kuvo::skill
