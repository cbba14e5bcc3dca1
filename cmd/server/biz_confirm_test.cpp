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

  explicit bizChat(const std::string& mode) {
    std::ofstream(dir / "biz.json", std::ios::binary)
        << R"({"customers":[{"id":"cus_1","name":"Örnek Ltd","status":"active"}]})";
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
  std::string turn(const std::string& tool, const json& args) {
    ollama.ScriptChat({kuvo::testing::ToolCalls({{tool, args}}), kuvo::testing::Done(5, 1)});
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

  json customers() {
    std::ifstream in(dir / "biz.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str(), nullptr, /*allow_exceptions=*/false)["customers"];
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

}  // namespace
}  // namespace kuvo::server
