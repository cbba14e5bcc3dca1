// A chat turn against the window its requests are sent with, as start-up wires it: the tools it
// registers by default, memory recall and learning, the runtime settings and the Ollama client,
// with the model played by a loopback fake that records every request.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "cmd/server/memory.hpp"
#include "cmd/server/test_support.hpp"
#include "cmd/server/tools.hpp"
#include "internal/agent/agent.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/ctxmgr/ctxmgr.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/memory/learn.hpp"
#include "internal/memory/memory.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/settings/settings.hpp"
#include "internal/tool/repository.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

const Context bg = Context::Background();

const std::string kMessage =
    "Merhaba! Geçen hafta konuştuğumuz proje planını yeniden ele almak istiyorum. Önce bu "
    "paragraftaki kelimeleri sayar mısın? Sonra ekipteki görev dağılımını kısaca özetle; "
    "teslim tarihi ayın yirmisi, ona göre bir öneri de yaz lütfen.";

// The estimate of a request as it went out: its messages and the tools it offered.
int sentCost(const ordered_json& body) {
  int cost = 0;
  for (const auto& m : body["messages"]) {
    cost += ctxmgr::EstimateTokens(m["content"].get<std::string>()) + 4;
  }
  std::vector<llm::ToolSpec> tools;
  if (body.contains("tools")) {
    for (const auto& t : body["tools"]) {
      llm::ToolSpec spec;
      spec.Name = t["function"]["name"];
      spec.Description = t["function"].value("description", "");
      if (t["function"].contains("parameters")) {
        spec.InputSchema = json::parse(t["function"]["parameters"].dump());
      }
      tools.push_back(std::move(spec));
    }
  }
  return cost + ctxmgr::ToolTokenCost(tools);
}

bool carries(const ordered_json& body, const std::string& text) {
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user" && m["content"] == text) return true;
  }
  return false;
}

bool isExtraction(const ordered_json& body) {
  return body["messages"][0]["content"] == std::string(memory::learnInstruction());
}

// The server's chat path over a fake model.
struct chatServer {
  testing::TempDir dir;
  kuvo::testing::FakeOllama ollama;
  log::Capture logs = log::NewCaptureLogger();
  std::shared_ptr<conversation::Service> conversations =
      conversation::NewService(conversation::NewMemoryRepo());
  std::shared_ptr<settings::Service> settingsSvc;
  std::shared_ptr<memoryParts> mem;
  std::shared_ptr<agent::Agent> chat;
  std::size_t offered = 0;  // tools the catalogue offers the user
  std::mutex mu;
  std::vector<protocol::Outbound> frames;

  chatServer(int context_size, std::int64_t max_context) {
    const config::Config cfg = testing::configWith(
        {{"TOOL_FS_ROOT", dir / "tools"}, {"BIZ_DATA_PATH", dir / "biz.json"}});
    auto client = ollama::New(ollama.BaseURL(), "m", 30s);
    client->WithRetry(1, 0ms).WithTunables("", max_context, 0, 0, 0);
    auto tools = setupTools(bg, tool::NewMemoryRepo(), nullptr, nullptr, logs.logger, cfg);
    EXPECT_TRUE(tools);
    mem = setupMemory(std::make_shared<memory::MemoryRepo>(), nullptr, client, nullptr,
                      logs.logger, cfg);
    EXPECT_TRUE(mem);
    mem->emitter = [](const std::string&, const std::string&,
                      const protocol::MemoryQuestionPayload&) {};
    EXPECT_FALSE(mem->RegisterTools(bg, tools->registry.get(), logs.logger));

    // The window set at run time, as PUT /api/settings sets it.
    settingsSvc = settings::New(settings::Values{}, logs.logger, nullptr);
    settings::Patch patch;
    patch.Model = "m";
    patch.ContextSize = context_size;
    EXPECT_TRUE(settingsSvc->Update(patch));

    agent::Config ac;
    ac.ContextWindow = static_cast<int>(cfg.Chat.DefaultContextTokens);
    ac.MaxInputRunes = static_cast<int>(cfg.Chat.MaxInputRunes);
    ac.MaxIterations = 5;
    ac.OptionsFunc = [s = settingsSvc] { return s->LLMOptions(); };
    ac.ModelFunc = [s = settingsSvc] { return s->Model(); };
    chat = agent::New(conversations, client, prompt::Default(), nullptr, logs.logger, ac);
    auto catalog = std::make_shared<agentCatalog>(tools->registry, tools->grants);
    chat->SetTools(std::make_shared<agentRunner>(tools->executor), catalog);
    chat->SetMemory(mem->recaller, mem->learner);
    offered = catalog->Available(bg, "u1").size();
  }
  ~chatServer() { closeMemory(mem.get(), *logs.logger); }

  // A conversation with 20 earlier turns of a few hundred characters each.
  std::string conversation(bool history) {
    auto conv = conversations->Create(bg, "u1");
    EXPECT_TRUE(conv);
    for (int i = 0; history && i < 20; ++i) {
      conversations->AddUserMessage(bg, "u1", conv->ID,
                                    "Soru " + std::to_string(i) + ": " + std::string(280, 's'));
      conversation::AssistantInput a;
      a.Content = "Cevap " + std::to_string(i) + ": " + std::string(600, 'c');
      EXPECT_TRUE(conversations->AddAssistantMessage(bg, conv->ID, a));
    }
    return conv->ID;
  }

  void turn(const std::string& conv, const std::string& text) {
    agent::Input in;
    in.UserID = "u1";
    in.ConversationID = conv;
    in.RequestID = "r1";
    in.Payload.Text = text;
    chat->HandleText(bg,
                     [&](protocol::Outbound f) {
                       std::lock_guard l(mu);
                       frames.push_back(std::move(f));
                     },
                     in);
    // A completed turn is learned from after it ended; closing would cancel that.
    if (completed()) {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!learned() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_FALSE(chat->Close(bg));
  }

  bool completed() {
    std::lock_guard l(mu);
    for (const auto& f : frames) {
      if (f.Type == "assistant.text.final") return (*protocol::PayloadOf(f))["status"] == "complete";
    }
    return false;
  }
  bool learned() const {
    for (const auto& body : ollama.Bodies("/api/chat")) {
      if (isExtraction(body)) return true;
    }
    return false;
  }

  std::vector<ordered_json> errors() {
    std::lock_guard l(mu);
    std::vector<ordered_json> out;
    for (const auto& f : frames) {
      if (f.Type == "error") out.push_back(*protocol::PayloadOf(f));
    }
    return out;
  }
};

// Four generations that each call a tool with 4 KB of arguments, then the answer.
void scriptToolTurn(kuvo::testing::FakeOllama& ollama) {
  for (int i = 0; i < 4; ++i) {
    const std::string text(4000, static_cast<char>('a' + i));
    ollama.ScriptChat({kuvo::testing::ToolCalls({{"text.stats", {{"text", text}}}}),
                       kuvo::testing::Done(10, 3)});
  }
  ollama.ScriptChat({kuvo::testing::Chunk("Tamam, özet hazır."), kuvo::testing::Done(10, 3)});
}

TEST(ContextWindow, EveryRequestCarriesTheMessageAndFitsTheWindow) {
  struct Case {
    std::string name;
    int contextSize;          // the runtime setting
    std::int64_t maxContext;  // OLLAMA_MAX_CONTEXT
    int window;               // num_ctx of every request
  };
  const std::vector<Case> cases = {
      {"contextSize 2048", 2048, 131072, 2048},
      {"contextSize 4096", 4096, 131072, 4096},
      {"contextSize 8192", 8192, 131072, 8192},
      {"OLLAMA_MAX_CONTEXT 4096", 0, 4096, 4096},
      {"contextSize 12288", 12288, 131072, 12288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chatServer s(c.contextSize, c.maxContext);
    scriptToolTurn(s.ollama);
    s.turn(s.conversation(true), kMessage);

    std::size_t generations = 0;
    std::size_t extractions = 0;
    for (const auto& body : s.ollama.Bodies("/api/chat")) {
      EXPECT_EQ(body["options"]["num_ctx"], c.window);
      EXPECT_LE(sentCost(body), c.window);
      if (isExtraction(body)) {
        ++extractions;
        continue;
      }
      ++generations;
      EXPECT_TRUE(carries(body, kMessage)) << "generation " << generations;
    }
    EXPECT_GE(generations, 1u);
    EXPECT_LE(extractions, 1u);
    // Where the window holds a tool, the tool loop runs its four calls and answers.
    if (c.window > 2048) {
      EXPECT_EQ(generations, 5u) << s.logs.sink->Text();
      EXPECT_EQ(extractions, 1u) << s.logs.sink->Text();
    }
  }
}

TEST(ContextWindow, AFirstMessageGoesAsItAlwaysDidWhereEverythingFits) {
  struct Case {
    std::string name;
    int contextSize;
    int window;
  };
  for (const Case& c : std::vector<Case>{{"default settings", 0, 131072},
                                         {"contextSize 16384", 16384, 16384}}) {
    SCOPED_TRACE(c.name);
    chatServer s(c.contextSize, 131072);
    s.turn(s.conversation(false), kMessage);
    const auto bodies = s.ollama.Bodies("/api/chat");
    ASSERT_FALSE(bodies.empty());
    const ordered_json& first = bodies[0];
    EXPECT_EQ(first["options"], (ordered_json{{"num_ctx", c.window}}));
    // Every tool offered, the system prompt and the message, and nothing else.
    EXPECT_EQ(first["tools"].size(), s.offered);
    ASSERT_EQ(first["messages"].size(), 2u);
    EXPECT_EQ(first["messages"][0]["role"], "system");
    EXPECT_EQ(first["messages"][0]["content"].get<std::string>().find("Bağlam notu"),
              std::string::npos);
    EXPECT_TRUE(carries(first, kMessage));
    EXPECT_FALSE(s.logs.sink->Contains("bağlam"));
  }
}

TEST(ContextWindow, AMessageTooLongForTheWindowIsRefusedWithoutAModelCall) {
  chatServer s(2048, 131072);
  std::string text;
  while (text.size() < 6000) text += "Bu cümle pencereye sığmayacak kadar uzun bir mesajın parçası. ";
  const std::string conv = s.conversation(true);
  s.turn(conv, text);
  EXPECT_EQ(s.ollama.Count("/api/chat"), 0u);
  const auto errors = s.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "too_large");
  EXPECT_EQ(errors[0]["message"],
            "mesaj bağlam penceresine sığmıyor (pencere 2048 token); mesajı kısaltın ya da "
            "bağlam boyutunu büyütün");
  EXPECT_FALSE(errors[0].contains("retryable"));
  EXPECT_TRUE(s.logs.sink->Contains("mesaj bağlam penceresine sığmadı"));
}

}  // namespace
}  // namespace kuvo::server
