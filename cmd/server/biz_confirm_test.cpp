// The business tools under the agent as start-up wires them (the registry, the executor and a
// records file), with the model played by a loopback fake: whatever spelling of a tool's name
// the model uses, a record changes only when the user answers the form.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "cmd/server/test_support.hpp"
#include "cmd/server/tools.hpp"
#include "internal/agent/agent.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/tool/executor.hpp"
#include "internal/tool/repository.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const Context bg = Context::Background();

// One customer in the records file, the chat agent over the real tools, and the frames it sent.
struct bizChat {
  testing::TempDir dir;
  kuvo::testing::FakeOllama ollama;
  log::Capture logs = log::NewCaptureLogger();
  std::shared_ptr<conversation::Service> conversations =
      conversation::NewService(conversation::NewMemoryRepo());
  std::optional<toolStack> tools;
  std::shared_ptr<agent::Agent> chat;
  std::mutex mu;
  std::vector<protocol::Outbound> frames;

  explicit bizChat(const std::string& mode,
                   std::string_view records =
                       R"({"customers":[{"id":"cus_1","name":"Örnek Ltd","status":"active"}]})") {
    std::ofstream(dir / "biz.json", std::ios::binary) << records;
    const config::Config cfg = testing::configWith(
        {{"TOOL_FS_ROOT", dir / "tools"}, {"BIZ_DATA_PATH", dir / "biz.json"}});
    auto made = setupTools(bg, tool::NewMemoryRepo(), nullptr, nullptr, logs.logger, cfg);
    EXPECT_TRUE(made) << made.error().Message();
    if (made) tools = std::move(*made);
    auto client = ollama::New(ollama.BaseURL(), "m", 30s);
    client->WithRetry(1, 0ms);
    agent::Config ac;
    ac.ConfirmFunc = [mode] { return mode; };
    chat = agent::New(conversations, client, prompt::Default(), nullptr, logs.logger, ac);
    if (tools) {
      chat->SetTools(std::make_shared<agentRunner>(tools->executor),
                     std::make_shared<agentCatalog>(tools->registry, tools->grants));
    }
  }
  ~bizChat() { chat->Close(bg); }

  std::string idOf(const std::string& name) {
    auto t = tools->registry->GetByName(bg, name);
    EXPECT_TRUE(t);
    return t ? t->ID : "";
  }

  // One turn in which the model makes the call, then waits for the form.
  std::string turn(const std::string& tool, const json& args) { return turn({{tool, args}}); }
  // One turn in which the model makes these calls in this order, then waits for the form.
  std::string turn(std::vector<kuvo::testing::FakeToolCall> calls) {
    ollama.ScriptChat({kuvo::testing::ToolCalls(std::move(calls)), kuvo::testing::Done(5, 1)});
    ollama.ScriptChat({kuvo::testing::Chunk("Onay formunu bekliyorum."),
                       kuvo::testing::Done(9, 2)});
    auto conv = conversations->Create(bg, "u1");
    EXPECT_TRUE(conv);
    agent::Input in;
    in.UserID = "u1";
    in.ConversationID = conv->ID;
    in.RequestID = "r1";
    in.Payload.Text = "müşteri kaydı";
    chat->HandleText(bg,
                     [this](protocol::Outbound f) {
                       std::lock_guard l(mu);
                       frames.push_back(std::move(f));
                     },
                     in);
    return conv->ID;
  }

  std::vector<nlohmann::ordered_json> payloads(std::string_view type) {
    std::lock_guard l(mu);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& f : frames) {
      if (f.Type != type) continue;
      if (auto p = protocol::PayloadOf(f)) out.push_back(std::move(*p));
    }
    return out;
  }

  json customers() { return records("customers"); }
  json records(const std::string& collection) {
    std::ifstream in(dir / "biz.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    json all = json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
    return all.contains(collection) ? all[collection] : json::array();
  }
  std::vector<std::string> names(const std::string& collection, const char* field = "name") {
    std::vector<std::string> out;
    for (const json& r : records(collection)) out.push_back(r.value(field, ""));
    return out;
  }

  // The user presses the form's accept button.
  protocol::ToolConfirmResolvedPayload accept(const std::string& conv) {
    auto confirms = payloads("tool.confirm");
    EXPECT_EQ(confirms.size(), 1u) << logs.sink->Text();
    protocol::ToolConfirmAnswerPayload a;
    if (!confirms.empty()) a.ConfirmID = confirms[0]["confirmId"].get<std::string>();
    a.Confirmed = true;
    return chat->ResolveConfirm(bg, conv, "u1", a);
  }

  // Another account changes the records over the tool route, as a REST call would.
  void elsewhere(const std::string& tool, const json& input) {
    tool::ExecuteRequest req;
    req.Ref = tool;
    req.Input = input;
    req.Actor = "user";
    req.UserID = "u2";
    auto ran = tools->executor->Execute(bg, std::move(req));
    ASSERT_TRUE(ran) << ran.error().Message();
  }
};

TEST(BizConfirmation, NoSpellingOfTheToolsNameLetsTheModelConfirmARecordChange) {
  struct Case {
    std::string mode;
    std::string tool;     // its own name
    std::string written;  // as the model calls it; empty: the tool's id
    json args;
  };
  const json del = {{"collection", "customers"}, {"ref", "cus_1"}, {"confirmed", true}};
  const json add = {
      {"collection", "customers"}, {"data", {{"name", "Yeni Ltd"}}}, {"confirmed", true}};
  const Case cases[] = {
      {"risky", "biz.delete", " biz.delete", del},
      {"risky", "biz.delete", "\tbiz.delete", del},
      {"risky", "biz.delete", "", del},
      {"always", "biz.add", "\tbiz.add", add},
      {"always", "biz.add", "biz.add ", add},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + json(c.written).dump());
    bizChat s(c.mode);
    ASSERT_TRUE(s.tools);
    const std::string written = c.written.empty() ? s.idOf(c.tool) : c.written;
    const std::string conv = s.turn(written, c.args);

    EXPECT_EQ(s.customers().size(), 1u) << "nothing changes before the user's answer";
    auto confirms = s.payloads("tool.confirm");
    EXPECT_EQ(confirms.size(), 1u) << s.logs.sink->Text();
    if (confirms.size() != 1) continue;
    EXPECT_EQ(confirms[0]["tool"], c.tool);
    auto results = s.payloads("tool.result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["name"], c.tool);
    EXPECT_EQ(results[0]["ui"], "form");

    // The answer runs the tool the form came from.
    protocol::ToolConfirmAnswerPayload a;
    a.ConfirmID = confirms[0]["confirmId"].get<std::string>();
    a.Confirmed = true;
    auto resolved = s.chat->ResolveConfirm(bg, conv, "u1", a);
    EXPECT_TRUE(resolved.Confirmed) << resolved.Summary;
    EXPECT_EQ(s.customers().size(), c.tool == "biz.add" ? 2u : 0u);
  }
}

// A consent holds for what its form showed: records renamed or moved between the form and
// the answer change what the delete would take, so it takes nothing and says why.
TEST(BizConfirmation, AConfirmedDeleteTakesOnlyWhatItsFormShowed) {
  constexpr std::string_view kCustomers =
      R"({"customers":[{"id":"cus_a","name":"Ali","status":"active"},)"
      R"({"id":"cus_v","name":"Veli","status":"active"}]})";
  // Two projects, each with its own tasks.
  constexpr std::string_view kProjects =
      R"({"projects":[{"id":"prj_1","name":"Kule"},{"id":"prj_2","name":"Köprü"}],)"
      R"("projectTasks":[{"id":"pts_1","title":"Temel","project":"prj_1"},)"
      R"({"id":"pts_2","title":"Çatı","project":"Kule"},)"
      R"({"id":"pts_3","title":"Ayak","project":"prj_2"}]})";
  const json del_ali = {{"collection", "customers"}, {"ref", "Ali"}};
  const json del_kule = {{"collection", "projects"}, {"ref", "Kule"}};
  const json rename_ali = {
      {"collection", "customers"}, {"ref", "Ali"}, {"changes", {{"name", "Ali Eski"}}}};
  const json veli_to_ali = {
      {"collection", "customers"}, {"ref", "Veli"}, {"changes", {{"name", "Ali"}}}};
  const json move_ayak = {
      {"collection", "projectTasks"}, {"ref", "pts_3"}, {"changes", {{"project", "prj_1"}}}};

  struct Case {
    std::string name;
    std::string_view records;
    std::vector<kuvo::testing::FakeToolCall> turn;  // the model's calls, the delete first
    std::vector<std::pair<std::string, json>> elsewhere;  // another account's, before the answer
    bool deleted;
    std::string why;  // in the summary when nothing was deleted
    std::string collection;
    std::vector<std::string> left;  // what the collection holds afterwards
    std::vector<std::string> tasks_left;
  };
  const Case cases[] = {
      {"the model renames in the same turn", kCustomers,
       {{"biz.delete", del_ali}, {"biz.update", rename_ali}, {"biz.update", veli_to_ali}},
       {}, false, "kayıt o zamandan beri değişti", "customers", {"Ali Eski", "Ali"}, {}},
      {"another account renames", kCustomers, {{"biz.delete", del_ali}},
       {{"biz.update", rename_ali}, {"biz.update", veli_to_ali}}, false,
       "kayıt o zamandan beri değişti", "customers", {"Ali Eski", "Ali"}, {}},
      {"the record shown is gone and another takes its name", kCustomers,
       {{"biz.delete", del_ali}},
       {{"biz.delete", {{"collection", "customers"}, {"ref", "cus_a"}, {"confirmed", true}}},
        {"biz.update", veli_to_ali}},
       false, "kayıt artık yok", "customers", {"Ali"}, {}},
      {"unchanged", kCustomers, {{"biz.delete", del_ali}}, {}, true, "", "customers", {"Veli"},
       {}},
      {"a task is moved under the project", kProjects, {{"biz.delete", del_kule}},
       {{"biz.update", move_ayak}}, false, "bağlı kayıtlar onay formundan beri değişti",
       "projects", {"Kule", "Köprü"}, {"Temel", "Çatı", "Ayak"}},
      {"the model moves a task under the project", kProjects,
       {{"biz.delete", del_kule}, {"biz.update", move_ayak}}, {}, false,
       "bağlı kayıtlar onay formundan beri değişti", "projects", {"Kule", "Köprü"},
       {"Temel", "Çatı", "Ayak"}},
      {"a project with its own tasks", kProjects, {{"biz.delete", del_kule}}, {}, true, "",
       "projects", {"Köprü"}, {"Ayak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bizChat s("risky", c.records);
    ASSERT_TRUE(s.tools);
    const std::string conv = s.turn(c.turn);
    for (const auto& [tool, input] : c.elsewhere) s.elsewhere(tool, input);

    auto resolved = s.accept(conv);
    EXPECT_EQ(resolved.Confirmed, c.deleted) << resolved.Summary;
    if (c.deleted) {
      EXPECT_EQ(resolved.Summary, c.collection == "projects" ? "Projects kaydi silindi."
                                                             : "Customers kaydi silindi.");
    } else {
      EXPECT_TRUE(resolved.Summary.starts_with("Islem yapilamadi: ")) << resolved.Summary;
      EXPECT_NE(resolved.Summary.find(c.why), std::string::npos) << resolved.Summary;
      EXPECT_NE(resolved.Summary.find("hiçbir şey silinmedi"), std::string::npos);
    }
    EXPECT_EQ(s.names(c.collection), c.left);
    if (c.collection == "projects") {
      EXPECT_EQ(s.names("projectTasks", "title"), c.tasks_left);
    }
  }
}

// What a form seals stays between the tool and the agent: the frames, the stored message and
// any other caller see the form as it always was.
TEST(BizConfirmation, TheSealOfAFormReachesNoFrameAndNoOtherCaller) {
  bizChat s("risky");
  ASSERT_TRUE(s.tools);
  s.turn("biz.delete", {{"collection", "customers"}, {"ref", "cus_1"}});
  auto results = s.payloads("tool.result");
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]["output"]["confirm"].is_object());
  EXPECT_FALSE(results[0]["output"]["confirm"].contains("seal"));
  auto confirms = s.payloads("tool.confirm");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0]["toolInput"], (nlohmann::ordered_json{{"collection", "customers"},
                                                              {"ref", "cus_1"}}));

  tool::ExecuteRequest req;
  req.Ref = "biz.delete";
  req.Input = {{"collection", "customers"}, {"ref", "cus_1"}};
  req.Actor = "user";
  req.UserID = "u2";
  auto ran = s.tools->executor->Execute(bg, std::move(req));
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_FALSE(ran->Output["confirm"].contains("seal"));
  EXPECT_TRUE(ran->Seal.is_object());
}

}  // namespace
}  // namespace kuvo::server
