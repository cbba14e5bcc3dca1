/*
 * Tests long-term memory from its start-up log lines to the requests a model receives. Parts come
 * from setupMemory with an in-memory store, and a fake Ollama server returns scripted chats and
 * embeddings and records the request bodies, which the tests read back to see the prompt and the
 * model name. The question tests follow a question into the store and out through the emitter,
 * first with the sink alone and then through a whole chat turn. Tool registration is checked with
 * and without an emitter, since that decides whether memory.ask exists.
 */
#include "cmd/server/memory.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "cmd/server/tools.hpp"
#include "internal/agent/agent.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/tool/repository.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;

// Learning is on by default, so a built setup has a learner unless the test switches it off. An
// empty or blank embedding model leaves search to keywords.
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
    // Parts of log lines that must all appear, in no particular order.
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
    // The same client is provider and embedder in each row, so whether embedding is reported as on
    // follows from the configured model name alone.
    auto parts = setupMemory(std::make_shared<memory::MemoryRepo>(), nullptr, embedder, embedder,
                             logs.logger, c.cfg);
    EXPECT_EQ(parts != nullptr, c.built);
    for (const auto& line : c.lines) EXPECT_TRUE(logs.sink->Contains(line)) << logs.sink->Text();
    // The "off" row passes null here, which closeMemory accepts.
    closeMemory(parts.get(), *logs.logger);
  }
}

// A memory stored before a turn reaches the system prompt the model receives; an unrelated one
// stays below the minimum score.
TEST(MemoryRecallerTest, RecalledMemoriesReachThePrompt) {
  testing::FakeOllama ollama;
  // The default embedding works as a switch: the first memory is stored under {1, 0, 0}, the
  // second under {0, 1, 0}, and the query uses {1, 0, 0} again. This relies on Add asking for its
  // embedding before it returns.
  ollama.SetDefaultEmbedding({1, 0, 0});
  auto client = ollama::New(ollama.BaseURL(), "test-model", 30s);
  client->WithRetry(1, 0ms).WithEmbedModel("nomic");
  auto logs = log::NewCaptureLogger();
  auto parts = setupMemory(std::make_shared<memory::MemoryRepo>(), nullptr, client, client,
                           logs.logger, memoryConfig(true, "nomic"));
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
  // The second memory's vector is at a right angle to the query's, a similarity of 0, and the two
  // share no word, so it falls below the minimum of 0.35.
  ASSERT_EQ(recalled.size(), 1u);
  EXPECT_EQ(recalled[0].Kind, "long_term");
  EXPECT_EQ(recalled[0].Content, "Kullanıcı Angular kullanıyor.");
  // The vectors match exactly but the query shares no word with the memory; the expected score for
  // that is 0.8 and not 1.
  EXPECT_NEAR(recalled[0].Score, 0.8, 1e-9);

  auto conversations = conversation::NewService(conversation::NewMemoryRepo());
  auto chat = agent::New(conversations, client, std::nullopt, nullptr, logs.logger, {});
  // No learner is given, so the turn itself sends the only chat request, and the check for exactly
  // one body below holds.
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
  // The system prompt is the first message of the request, and the recalled memories are expected
  // inside it.
  const std::string system = bodies[0]["messages"][0].value("content", "");
  EXPECT_NE(system.find("Kullanıcı hakkında bilinenler (önceki sohbetlerden):"), std::string::npos)
      << system;
  EXPECT_NE(system.find("- Kullanıcı Angular kullanıyor."), std::string::npos);
  EXPECT_EQ(system.find("Tarçın"), std::string::npos);
  closeMemory(parts.get(), *logs.logger);
}

TEST(MemoryQuestionsTest, StoresAndSendsWithTheStoredExpiry) {
  // A clock that stands still makes the expiry exact: 10:00 plus the store's 10 minutes gives the
  // 10:10:00Z checked below.
  auto clock = std::make_shared<timefmt::FakeClock>(*timefmt::ParseRFC3339("2025-01-31T10:00:00Z"));
  auto store = std::make_shared<memory::QuestionStore>(10min, clock);
  struct sent {
    std::string user, conv;
    nlohmann::ordered_json payload;
  };
  std::vector<sent> frames;
  auto logs = log::NewCaptureLogger();
  memoryQuestions sink(
      store,
      [&](const std::string& u, const std::string& c, const protocol::MemoryQuestionPayload& p) {
        frames.push_back({u, c, p});
      },
      logs.logger);

  memory::Question q;
  q.UserID = "u1";
  q.ConversationID = "conv_1";
  q.Content = "Kullanıcı kahve sever.";
  q.Text = "Kaydedeyim mi?";
  EXPECT_EQ(sink.Ask("u1", "conv_1", q), "");  // no id: nothing asked
  EXPECT_TRUE(frames.empty());

  q.ID = "mq_1";
  // The flags after the text are confirmed and save-as-new, so only the second option asks for a
  // separate memory.
  q.Options = {{"Evet, kaydet", true, false}, {"Ayrı kaydet", true, true}};
  EXPECT_EQ(sink.Ask("u1", "conv_1", q), "mq_1");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].conv, "conv_1");
  // The question was handed over without an expiry, so this value can only come from the copy read
  // back out of the store.
  EXPECT_EQ(frames[0].payload["expiresAt"], "2025-01-31T10:10:00Z");
  EXPECT_EQ(frames[0].payload["newValue"], "Kullanıcı kahve sever.");
  EXPECT_EQ(frames[0].payload["options"][1]["saveAsNew"], true);
  EXPECT_TRUE(store->Get("mq_1").has_value());
  EXPECT_TRUE(logs.sink->Contains("bellek sorusu gönderiliyor (tool)"));

  // A fractional expiry in another zone goes out in UTC, whole seconds.
  clock->Set(*timefmt::ParseRFC3339("2025-01-31T08:00:00Z"));
  q.ID = "mq_2";
  q.ExpiresAt = *timefmt::ParseRFC3339("2025-01-31T12:00:00.750+03:00");
  ASSERT_EQ(sink.Ask("u1", "conv_1", q), "mq_2");
  EXPECT_EQ(frames.back().payload["expiresAt"], "2025-01-31T09:00:00Z");
}

// A question the model asks with memory.ask during a chat turn belongs to that turn's
// conversation: the stored question and the frame pushed to the user both name it.
TEST(MemoryQuestionsTest, AQuestionAskedInATurnCarriesItsConversation) {
  testing::FakeOllama ollama;
  // One scripted reply for each model round of the turn: the first calls the tool, the second is
  // the text that follows the tool's result.
  ollama.ScriptChat({testing::ToolCalls({{"memory.ask",
                                          {{"question", "Kahveyi sütlü mü seviyorsun?"},
                                           {"content", "Kullanıcı kahveyi sütlü sever."}}}}),
                     testing::Done(5, 5)});
  ollama.ScriptChat({testing::Chunk("Sana sordum."), testing::Done(5, 2)});
  auto client = ollama::New(ollama.BaseURL(), "chat-model", 30s);
  client->WithRetry(1, 0ms);
  auto logs = log::NewCaptureLogger();
  auto parts = setupMemory(std::make_shared<memory::MemoryRepo>(), nullptr, client, nullptr,
                           logs.logger, memoryConfig(true, ""));
  ASSERT_TRUE(parts);
  std::vector<std::string> pushed_to;
  // Set before RegisterTools, because the tool set includes memory.ask only when an emitter exists
  // at that moment.
  parts->emitter = [&](const std::string&, const std::string& conversation,
                       const protocol::MemoryQuestionPayload&) {
    pushed_to.push_back(conversation);
  };
  auto registry = tool::NewRegistry(tool::NewMemoryRepo(), nullptr);
  auto grants = tool::NewGrantStore(defaultPolicy(config::Tools{}));
  auto executor = tool::NewExecutor(registry, grants, nullptr, nullptr, 10s, 1, logs.logger);
  ASSERT_FALSE(parts->RegisterTools(Context::Background(), registry.get(), logs.logger));

  auto conversations = conversation::NewService(conversation::NewMemoryRepo());
  auto chat = agent::New(conversations, client, std::nullopt, nullptr, logs.logger, {});
  // The chat gets the tools but neither recaller nor learner, so the question can come only from
  // the tool call, and no learning request uses up a scripted reply.
  chat->SetTools(std::make_shared<agentRunner>(executor),
                 std::make_shared<agentCatalog>(registry, grants));
  auto conv = conversations->Create(Context::Background(), "u1");
  ASSERT_TRUE(conv.has_value());
  agent::Input in{"u1", conv->ID, "r1", {"Kahveyi sütlü severim, bunu kaydetsen mi?", ""}};
  chat->HandleText(Context::Background(), [](protocol::Outbound) {}, in);
  (void)chat->Close(Context::Background());

  ASSERT_EQ(pushed_to, std::vector<std::string>{conv->ID}) << logs.sink->Text();
  // The empty conversation id does not narrow the lookup, so the check of ConversationID below
  // tells something the query did not already ask for.
  auto pending = parts->questions->PendingFor("u1", "");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ConversationID, conv->ID);
  closeMemory(parts.get(), *logs.logger);
}

TEST(MemoryPartsTest, LearnerUsesTheLearningModelAndToolsRegister) {
  testing::FakeOllama ollama;
  // The learner reads the model's reply as a JSON list of actions; one "new" entry makes one
  // memory, hence the 1 expected from Learn.
  ollama.ScriptChat({testing::Chunk(R"([{"action":"new","content":"Kullanıcı Ankara'da yaşıyor."}])"),
                     testing::Done(5, 5)});
  auto client = ollama::New(ollama.BaseURL(), "chat-model", 30s);
  client->WithRetry(1, 0ms);
  auto logs = log::NewCaptureLogger();
  auto parts = setupMemory(std::make_shared<memory::MemoryRepo>(), nullptr, client, client,
                           logs.logger, memoryConfig(true, "", "learn-model"));
  ASSERT_TRUE(parts && parts->learner);
  agent::LearnRequest req{"u1", "conv_1", "Ankara'da yaşıyorum.", "turn-model", {}};
  EXPECT_EQ(parts->learner->Learn(Context::Background(), req), 1);
  ASSERT_EQ(ollama.Bodies("/api/chat").size(), 1u);
  // The request names turn-model, so seeing learn-model shows that the configured model wins.
  EXPECT_EQ(ollama.Bodies("/api/chat")[0]["model"], "learn-model");

  // The same request through parts without a learning model must fall back to turn-model. Only the
  // recorded model name matters here, so the result of Learn is ignored.
  auto same = setupMemory(std::make_shared<memory::MemoryRepo>(), nullptr, client, client,
                          logs.logger, memoryConfig(true, ""));
  (void)same->learner->Learn(Context::Background(), req);
  EXPECT_EQ(ollama.Bodies("/api/chat").back()["model"], "turn-model");

  config::Config no_learning = memoryConfig(true, "");
  no_learning.Memory.AutoLearn = false;
  EXPECT_FALSE(setupMemory(std::make_shared<memory::MemoryRepo>(), nullptr, client, client,
                           logs.logger, no_learning)
                   ->learner);

  auto registry = tool::NewRegistry(tool::NewMemoryRepo(), nullptr);
  // No emitter is set yet, so three tools are registered and the log says soru=false.
  EXPECT_FALSE(parts->RegisterTools(Context::Background(), registry.get(), logs.logger));
  EXPECT_TRUE(logs.sink->Contains(
      "msg=\"bellek tool'ları kaydedildi\" tool=memory.remember,memory.update,memory.recall "
      "soru=false"));
  parts->emitter = [](const std::string&, const std::string&,
                      const protocol::MemoryQuestionPayload&) {};
  // Registering again on the same registry must succeed for the tools it already holds, and now
  // adds memory.ask.
  EXPECT_FALSE(parts->RegisterTools(Context::Background(), registry.get(), logs.logger));
  EXPECT_TRUE(logs.sink->Contains("memory.recall,memory.ask soru=true"));
  EXPECT_TRUE(registry->GetByName(Context::Background(), "memory.ask").has_value());
  closeMemory(parts.get(), *logs.logger);
  closeMemory(same.get(), *logs.logger);
}

}  // namespace
}  // namespace kuvo::server
