#include "cmd/server/memory.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/agent/agent.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;

config::Config memoryConfig(bool enabled, std::string embed_model, std::string learn_model = "") {
  config::Config cfg;
  cfg.Memory.Enabled = enabled;
  cfg.Memory.AutoLearn = true;
  cfg.Memory.RecallMinScore = 0.35;
  cfg.Memory.LearnModel = std::move(learn_model);
  cfg.Ollama.EmbedModel = std::move(embed_model);
  return cfg;
}

TEST(SetupMemoryTest, LogsWhatIsOn) {
  struct Case {
    std::string name;
    config::Config cfg;
    bool built;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"off", memoryConfig(false, "nomic"), false,
       {"kalıcı bellek KAPALI (MEMORY_ENABLED=false): anı getirme, öğrenme ve /api/memories "
        "devre dışı"}},
      {"without embeddings", memoryConfig(true, " "), true,
       {"level=WARN msg=\"kalıcı bellek embedding olmadan çalışıyor (OLLAMA_EMBED_MODEL boş)",
        "embedding=false", "öğrenmeModeli=\"(sohbet modeli)\""}},
      {"with embeddings", memoryConfig(true, "nomic", "qwen"), true,
       {"msg=\"kalıcı bellek ETKİN\"", "embedding=true", "minSkor=0.35", "öğrenmeModeli=qwen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = log::NewCaptureLogger();
    auto embedder = ollama::New("http://127.0.0.1:1", "m", 1s);
    auto parts = setupMemory(std::make_shared<memory::MemoryRepo>(), nullptr, embedder,
                             logs.logger, c.cfg);
    EXPECT_EQ(parts != nullptr, c.built);
    for (const auto& line : c.lines) EXPECT_TRUE(logs.sink->Contains(line)) << logs.sink->Text();
    closeMemory(parts.get(), *logs.logger);
  }
}

// A memory stored before a turn reaches the system prompt the model receives; an unrelated one
// stays below the minimum score.
TEST(MemoryRecallerTest, RecalledMemoriesReachThePrompt) {
  testing::FakeOllama ollama;
  ollama.SetDefaultEmbedding({1, 0, 0});
  auto client = ollama::New(ollama.BaseURL(), "test-model", 30s);
  client->WithRetry(1, 0ms).WithEmbedModel("nomic");
  auto logs = log::NewCaptureLogger();
  auto parts = setupMemory(std::make_shared<memory::MemoryRepo>(), nullptr, client, logs.logger,
                           memoryConfig(true, "nomic"));
  ASSERT_TRUE(parts);

  memory::AddRequest req;
  req.UserID = "u1";
  req.Content = "Kullanıcı Angular kullanıyor.";
  ASSERT_TRUE(parts->svc->Add(Context::Background(), req).has_value());
  ollama.SetDefaultEmbedding({0, 1, 0});
  req.Content = "Kullanıcının kedisinin adı Tarçın.";
  ASSERT_TRUE(parts->svc->Add(Context::Background(), req).has_value());
  ollama.SetDefaultEmbedding({1, 0, 0});  // the query is close to the first memory only

  auto recalled = parts->recaller->Recall(Context::Background(), "u1", "hangi çatıyı seçmeliyim",
                                          5);
  ASSERT_EQ(recalled.size(), 1u);
  EXPECT_EQ(recalled[0].Kind, "long_term");
  EXPECT_EQ(recalled[0].Content, "Kullanıcı Angular kullanıyor.");
  EXPECT_NEAR(recalled[0].Score, 0.8, 1e-9);

  auto conversations = conversation::NewService(conversation::NewMemoryRepo());
  auto chat = agent::New(conversations, client, std::nullopt, nullptr, logs.logger, {});
  chat->SetMemory(parts->recaller, nullptr);
  auto conv = conversations->Create(Context::Background(), "u1");
  ASSERT_TRUE(conv.has_value());
  agent::Input in;
  in.UserID = "u1";
  in.ConversationID = conv->ID;
  in.RequestID = "r1";
  in.Payload.Text = "Hangi çatıyı seçmeliyim?";
  chat->HandleText(Context::Background(), [](protocol::Outbound) {}, in);
  (void)chat->Close(Context::Background());

  auto bodies = ollama.Bodies("/api/chat");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string system = bodies[0]["messages"][0].value("content", "");
  EXPECT_NE(system.find("Kullanıcı hakkında bilinenler (önceki sohbetlerden):"), std::string::npos)
      << system;
  EXPECT_NE(system.find("- Kullanıcı Angular kullanıyor."), std::string::npos);
  EXPECT_EQ(system.find("Tarçın"), std::string::npos);
  closeMemory(parts.get(), *logs.logger);
}

}  // namespace
}  // namespace kuvo::server
