// The server's own work in one chat turn, before the model is asked: checks, run slot, storing
// the message, reading 60 messages of history, planning with 20 offered tools and 8 skills,
// recalling 5 memories (on the recall thread) and 5 knowledge passages, the system prompt with
// every section and the fit to the context budget. The model is an in-process fake that answers
// at once; BM_TurnToFirstModelRequest stops the clock when the request reaches it, and
// BM_WholeTurn measures the whole HandleText call (reply stored, final frames sent).

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/agent/agent.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "pkg/log/log.hpp"

namespace {

using namespace kuvo;
using Clock = std::chrono::steady_clock;

// A model that answers at once and notes when the first request arrived.
class InstantModel final : public llm::Provider, public llm::ToolProvider {
 public:
  Clock::time_point asked{};

  llm::Generation Generate(const Context&, const llm::Request& req) override {
    return answer(req, nullptr);
  }
  llm::Generation GenerateStream(const Context&, const llm::Request& req,
                                 const llm::DeltaFunc& d) override {
    return answer(req, d);
  }
  llm::Generation GenerateStreamWithTools(const Context&, const llm::Request& req,
                                          const std::vector<llm::ToolSpec>&,
                                          const llm::DeltaFunc& d) override {
    return answer(req, d);
  }
  kuvo::Result<std::vector<llm::ModelInfo>> ListModels(const Context&) override {
    return std::vector<llm::ModelInfo>{};
  }
  std::string Name() const override { return "instant"; }

 private:
  llm::Generation answer(const llm::Request& req, const llm::DeltaFunc& d) {
    asked = Clock::now();
    benchmark::DoNotOptimize(req.Messages.data());
    if (d) (void)d("Tamam.");
    llm::Generation g;
    g.Result.Model = "bench-model";
    g.Result.Content = "Tamam.";
    g.Result.PromptTokens = 100;
    g.Result.CompletionTokens = 2;
    return g;
  }
};

class Runner final : public agent::ToolRunner {
 public:
  kuvo::Result<agent::ToolResult> Run(const Context&, const std::string&, const nlohmann::json&,
                                      const std::string&, const std::string&,
                                      const agent::ProgressFunc&) override {
    return agent::ToolResult{};
  }
};

class Catalog final : public agent::ToolCatalog {
 public:
  Catalog() {
    const char* names[] = {"biz.find",   "biz.add",       "biz.update",   "biz.delete",
                           "biz.summary", "web.search",   "web.fetch",    "calc.eval",
                           "unit.convert", "unit.list",   "date.diff",    "date.add",
                           "date.workdays", "kuvo.now",   "fs.list",      "fs.read_text",
                           "fs.write_text", "text.stats", "memory.remember", "memory.recall"};
    for (const char* n : names) {
      llm::ToolSpec t;
      t.Name = n;
      t.Description = std::string(n) + " aracı: kayıtları bulur, ekler ve günceller";
      t.InputSchema = {{"type", "object"},
                       {"properties",
                        {{"query", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}}};
      tools.push_back(std::move(t));
    }
  }
  std::vector<llm::ToolSpec> Available(const Context&, const std::string&) override {
    return tools;
  }
  std::vector<llm::ToolSpec> tools;
};

class Skills final : public agent::SkillRetriever {
 public:
  std::vector<agent::RetrievedSkill> TopSkills(const Context&, const std::string&,
                                               int limit) override {
    std::vector<agent::RetrievedSkill> out;
    const char* tools[] = {"biz.find", "biz.add", "calc.eval", "", "date.diff", "", "fs.list",
                           "kuvo.now"};
    for (int i = 0; i < limit && i < 8; ++i) {
      out.push_back({"Beceri " + std::to_string(i), "Müşteri kayıtlarıyla ilgili işler",
                     tools[i], 0.9 - i * 0.05});
    }
    return out;
  }
};

class Memory final : public agent::MemoryRecaller {
 public:
  std::vector<agent::Recalled> Recall(const Context&, const std::string&, const std::string&,
                                      int limit) override {
    std::vector<agent::Recalled> out;
    for (int i = 0; i < limit; ++i) {
      out.push_back({"fact", "Kullanıcı İstanbul'da yaşıyor ve muhasebe işiyle uğraşıyor " +
                                 std::to_string(i),
                     0.8});
    }
    return out;
  }
};

class Knowledge final : public agent::KnowledgeRetriever {
 public:
  std::vector<agent::Passage> Passages(const Context&, const std::string&, const std::string&,
                                       int) override {
    std::vector<agent::Passage> out;
    for (int i = 0; i < 5; ++i) {
      out.push_back({"Belge " + std::to_string(i), "belge.pdf",
                     std::string(600, 'a') + " müşteri faturası ödeme koşulları", 0.7});
    }
    return out;
  }
};

struct Setup {
  Setup() {
    auto quiet = std::make_shared<log::Logger>([](std::string_view) {});
    svc = conversation::NewService(conversation::NewMemoryRepo());
    model = std::make_shared<InstantModel>();
    agent::Config cfg;
    cfg.Timezone = "Europe/Istanbul";
    a = agent::New(svc, model, std::nullopt, nullptr, quiet, cfg);
    a->SetTools(std::make_shared<Runner>(), std::make_shared<Catalog>());
    a->SetSkills(std::make_shared<Skills>());
    a->SetMemory(std::make_shared<Memory>(), nullptr);
    a->SetKnowledge(std::make_shared<Knowledge>());

    conv = svc->Create(Context::Background(), "u1")->ID;
    for (int i = 0; i < 30; ++i) {
      svc->AddUserMessage(Context::Background(), "u1", conv,
                          "Geçen ayın müşteri faturalarını listeler misin? " + std::to_string(i));
      conversation::AssistantInput reply;
      reply.Content = std::string(300, 'x') + " toplam 12 fatura var.";
      svc->AddAssistantMessage(Context::Background(), conv, reply);
    }
    in.UserID = "u1";
    in.ConversationID = conv;
    in.RequestID = "r1";
    in.Payload.Text = "Bu ay açık kalan müşteri faturalarını özetler misin?";
  }

  std::shared_ptr<conversation::Service> svc;
  std::shared_ptr<InstantModel> model;
  std::shared_ptr<agent::Agent> a;
  std::string conv;
  agent::Input in;
  agent::Emit emit = [](protocol::Outbound f) { benchmark::DoNotOptimize(f.Type.data()); };
};

void BM_TurnToFirstModelRequest(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    const auto start = Clock::now();
    s.a->HandleText(Context::Background(), s.emit, s.in);
    state.SetIterationTime(std::chrono::duration<double>(s.model->asked - start).count());
  }
}
BENCHMARK(BM_TurnToFirstModelRequest)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WholeTurn(benchmark::State& state) {
  Setup s;
  for (auto _ : state) s.a->HandleText(Context::Background(), s.emit, s.in);
}
BENCHMARK(BM_WholeTurn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
