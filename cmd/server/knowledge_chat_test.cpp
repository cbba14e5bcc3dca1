// A chat turn with the knowledge base wired as start-up wires it: a document ingested for one
// user, embedded by the fake Ollama, reaches that user's system prompt and nobody else's.

#include <gtest/gtest.h>

#include "cmd/server/knowledge.hpp"
#include "internal/agent/agent.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/knowledge/memory_repo.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/prompt/prompt.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;

class KnowledgeChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = ollama::New(ollama.BaseURL(), "test-model", 30s);
    client->WithEmbedModel("emb-model").WithRetry(1, 0ms);
    config::Config cfg;
    cfg.Ollama.EmbedModel = "emb-model";
    cfg.Knowledge.VectorSearch = "auto";
    knowledgeSvc = setupKnowledge(Context::Background(), knowledge::NewMemoryRepo(), nullptr, client,
                                  logs.logger, cfg,
                                  [this](std::function<void()> fn) { closes.push_back(fn); });
    agent = agent::New(conversations, client, prompt::Default(), nullptr, logs.logger, agent::Config{});
    agent->SetKnowledge(std::make_shared<knowledgeRetriever>(knowledgeSvc, kKnowledgeMinScore));
  }
  void TearDown() override {
    agent->Close(Context::Background());
    for (auto it = closes.rbegin(); it != closes.rend(); ++it) (*it)();
  }

  // Runs one turn for the user and returns the system message the model was sent.
  std::string systemPromptOfTurn(const std::string& user, const std::string& text) {
    auto conv = conversations->Create(Context::Background(), user);
    EXPECT_TRUE(conv.has_value());
    const std::size_t before = ollama.Count("/api/chat");
    agent::Input in;
    in.UserID = user;
    in.ConversationID = conv ? conv->ID : "";
    in.RequestID = "r1";
    in.Payload.Text = text;
    agent->HandleText(Context::Background(), [](protocol::Outbound) {}, in);
    auto bodies = ollama.Bodies("/api/chat");
    if (bodies.size() <= before) return "";
    for (const auto& m : bodies[before]["messages"]) {
      if (m.value("role", "") == "system") return m.value("content", "");
    }
    return "";
  }

  testing::FakeOllama ollama;
  log::Capture logs = log::NewCaptureLogger();
  std::shared_ptr<conversation::Service> conversations =
      conversation::NewService(conversation::NewMemoryRepo());
  std::shared_ptr<knowledge::Service> knowledgeSvc;
  std::shared_ptr<agent::Agent> agent;
  std::vector<std::function<void()>> closes;
};

TEST_F(KnowledgeChatTest, PassageReachesOnlyItsOwnersPrompt) {
  auto doc = knowledgeSvc->Ingest(
      Context::Background(),
      knowledge::IngestRequest{.UserID = "ali",
                               .Title = "İade politikası",
                               .Source = "politika.md",
                               .Text = "İade süresi teslimattan itibaren 30 gündür. Kargo ücreti "
                                       "müşteriye aittir."});
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(doc->Status, knowledge::StatusIndexing);

  // The background job embeds the one chunk through the fake Ollama.
  ASSERT_TRUE(ollama.WaitForRequests("/api/embed", 1, 20s));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (knowledgeSvc->Get(Context::Background(), "ali", doc->ID)->Status != knowledge::StatusReady) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "embedding did not finish";
    Context::Background().WaitFor(5ms);
  }
  EXPECT_EQ(knowledgeSvc->Get(Context::Background(), "ali", doc->ID)->EmbeddedCount, 1);

  const std::string own = systemPromptOfTurn("ali", "İade süresi kaç gün?");
  EXPECT_NE(own.find("Bilgi tabanı:"), std::string::npos) << own;
  EXPECT_NE(own.find("[1] İade politikası (politika.md)"), std::string::npos) << own;
  EXPECT_NE(own.find("İade süresi teslimattan itibaren 30 gündür."), std::string::npos) << own;

  const std::string other = systemPromptOfTurn("veli", "İade süresi kaç gün?");
  EXPECT_FALSE(other.empty());
  EXPECT_EQ(other.find("Bilgi tabanı:"), std::string::npos) << other;
  EXPECT_EQ(other.find("30 gündür"), std::string::npos) << other;
}

}  // namespace
}  // namespace kuvo::server
