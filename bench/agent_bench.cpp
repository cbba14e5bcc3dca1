// The server's own work in one chat turn, before the model is asked: checks, run slot, storing
// the message, reading the history of a conversation of 60 to 78 messages (renewed off the clock
// every 10 turns, so every run does the same work), planning with 20 offered tools and 8 skills,
// recalling 5 memories (on a pooled thread, or the turn's own when it gets there first) and 5
// knowledge passages, the system prompt with every section and the fit to the context budget.
// The model is an in-process fake that answers at once; BM_TurnToFirstModelRequest stops the
// clock when the request reaches it, and BM_WholeTurn measures the whole HandleText call
// (reply stored, final frames sent).
//
// BM_WholeTurnWithServerTools is the same turn with the tool catalogue start-up builds in its
// default settings (built-in, web, business and memory tools behind the registry, the
// permission store and the agent's catalogue adapter) instead of a fixed list; its counters
// give the number of tools offered and the bytes of their schemas.
//
// BM_WholeTurnWithServerToolsAndMemories is that turn with the server's own memory recall (the
// memory service and start-up's recaller) over a user with 500 memories with vectors, in place
// of the instant fake; BM_BareRecallScan is the vector kernel alone over the same 500 vectors.
// The recall's share of a turn is the difference of the two turns, to be weighed against the
// bare scan; BM_RecallShareOfTurn takes it round by round, in CPU time and in elapsed time. Give
// it more than one core, or the recall cannot run beside the rest of the turn:
//
//   taskset -c 2-7 kuvo_bench_agent --benchmark_filter=Share --benchmark_min_time=3

#include <stdlib.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/memory_fixture.hpp"
#include "cmd/server/memory.hpp"
#include "cmd/server/tools.hpp"
#include "internal/agent/agent.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/memory/memory.hpp"
#include "internal/tool/repository.hpp"
#include "pkg/json/json.hpp"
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
  kuvo::Result<agent::ToolResult> Run(const Context&, const agent::ToolRequest&) override {
    return agent::ToolResult{};
  }
  kuvo::Result<std::string> ToolName(const Context&, const std::string&) override {
    return std::string();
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
  // Run before answering, when set: the vector kernel over a user's vectors and nothing else.
  std::function<void()> scan;

  std::vector<agent::Recalled> Recall(const Context&, const std::string&, const std::string&,
                                      int limit) override {
    if (scan) scan();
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

// The configuration with every default and the file roots in a folder of the benchmark's own;
// with an embedding model for memories that have vectors.
config::Config serverConfig(const std::string& dir, bool embed) {
  config::Environment env;
  env.Get = [dir, embed](const std::string& key) -> std::optional<std::string> {
    if (key == "TOOL_FS_ROOT") return dir + "/tools";
    if (key == "BIZ_DATA_PATH") return dir + "/biz.json";
    if (embed && key == "OLLAMA_EMBED_MODEL") return bench::kMemoryEmbedModel;
    return std::nullopt;
  };
  env.Set = [](const std::string&, const std::string&) {};
  return config::Read(env);
}

// The tools start-up registers with its default settings, and the agent's adapters over them;
// memory holds the given user's memories (none when null).
struct ServerTools {
  ServerTools(std::shared_ptr<log::Logger> quiet, const bench::UserMemories* memories) {
    char tmpl[] = "/tmp/kuvo-agent-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const config::Config cfg = serverConfig(dir, memories != nullptr);
    auto built = server::setupTools(Context::Background(), tool::NewMemoryRepo(), nullptr,
                                    nullptr, quiet, cfg);
    if (!built) throw std::runtime_error(built.error().Message());
    stack = std::move(*built);
    memory = memories == nullptr
                 ? server::setupMemory(std::make_shared<memory::MemoryRepo>(), nullptr, nullptr,
                                       nullptr, quiet, cfg)
                 : server::setupMemory(memories->Repo(), nullptr, nullptr,
                                       std::make_shared<bench::FixedEmbedder>(memories->query),
                                       quiet, cfg);
    if (memory) {
      memory->emitter = [](const std::string&, const std::string&,
                           const protocol::MemoryQuestionPayload&) {};
      (void)memory->RegisterTools(Context::Background(), stack.registry.get(), quiet);
    }
    catalog = std::make_shared<server::agentCatalog>(stack.registry, stack.grants);
  }
  ~ServerTools() {
    server::closeMemory(memory.get(), log::Logger([](std::string_view) {}));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  server::toolStack stack;
  std::shared_ptr<server::memoryParts> memory;
  std::shared_ptr<server::agentCatalog> catalog;
};

struct Setup {
  // memories: with server tools, the server's own recall over them instead of the fake.
  // scan_only: the fake, running the bare kernel over them before it answers.
  explicit Setup(bool server_tools = false, const bench::UserMemories* memories = nullptr,
                 bench::BareScan* scan_only = nullptr) {
    auto quiet = std::make_shared<log::Logger>([](std::string_view) {});
    svc = conversation::NewService(conversation::NewMemoryRepo());
    model = std::make_shared<InstantModel>();
    agent::Config cfg;
    cfg.Timezone = "Europe/Istanbul";
    a = agent::New(svc, model, std::nullopt, nullptr, quiet, cfg);
    if (server_tools) {
      tools = std::make_unique<ServerTools>(quiet, memories);
      a->SetTools(std::make_shared<Runner>(), tools->catalog);
    } else {
      a->SetTools(std::make_shared<Runner>(), std::make_shared<Catalog>());
    }
    a->SetSkills(std::make_shared<Skills>());
    if (memories != nullptr && scan_only != nullptr) {
      auto fake = std::make_shared<Memory>();
      fake->scan = [memories, scan_only] {
        benchmark::DoNotOptimize(scan_only->Run(memories->query).data());
      };
      a->SetMemory(fake, nullptr);
    } else if (memories != nullptr && tools && tools->memory) {
      a->SetMemory(tools->memory->recaller, nullptr);
    } else {
      a->SetMemory(std::make_shared<Memory>(), nullptr);
    }
    a->SetKnowledge(std::make_shared<Knowledge>());

    in.UserID = "u1";
    in.RequestID = "r1";
    in.Payload.Text = "Bu ay açık kalan müşteri faturalarını özetler misin?";
    freshConversation();
  }

  // A conversation of 60 messages in place of the one the turns have grown: each turn adds two,
  // and a conversation that grew with the iteration count would make a run's cost depend on
  // how long it ran.
  void freshConversation() {
    if (!conv.empty()) (void)svc->Delete(Context::Background(), "u1", conv);
    conv = svc->Create(Context::Background(), "u1")->ID;
    for (int i = 0; i < 30; ++i) {
      svc->AddUserMessage(Context::Background(), "u1", conv,
                          "Geçen ayın müşteri faturalarını listeler misin? " + std::to_string(i));
      conversation::AssistantInput reply;
      reply.Content = std::string(300, 'x') + " toplam 12 fatura var.";
      svc->AddAssistantMessage(Context::Background(), conv, reply);
    }
    in.ConversationID = conv;
    turns = 0;
  }

  // Whether the conversation is due to be renewed before the next turn.
  bool Due() const { return turns >= kTurnsPerConversation; }

  // Readies the next turn: every few turns the conversation is renewed first, which callers
  // keep off their clock.
  void NextTurn() {
    if (Due()) freshConversation();
    ++turns;
    // Each turn is a new frame, as from a client: a frame id sent again names a message that
    // is already stored.
    in.RequestID = "r" + std::to_string(++frames);
  }

  // One turn, the renewal outside the clock.
  void Turn(benchmark::State& state) {
    if (Due()) {
      state.PauseTiming();
      freshConversation();
      state.ResumeTiming();
    }
    NextTurn();
    a->HandleText(Context::Background(), emit, in);
  }

  static constexpr int kTurnsPerConversation = 10;
  std::unique_ptr<ServerTools> tools;
  std::shared_ptr<conversation::Service> svc;
  std::shared_ptr<InstantModel> model;
  std::shared_ptr<agent::Agent> a;
  std::string conv;
  int turns = 0;
  std::int64_t frames = 0;
  agent::Input in;
  agent::Emit emit = [](protocol::Outbound f) { benchmark::DoNotOptimize(f.Type.data()); };
};

void BM_TurnToFirstModelRequest(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    s.NextTurn();  // off the clock
    const auto start = Clock::now();
    s.a->HandleText(Context::Background(), s.emit, s.in);
    state.SetIterationTime(std::chrono::duration<double>(s.model->asked - start).count());
  }
}
BENCHMARK(BM_TurnToFirstModelRequest)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WholeTurn(benchmark::State& state) {
  Setup s;
  for (auto _ : state) s.Turn(state);
}
BENCHMARK(BM_WholeTurn)->Unit(benchmark::kMicrosecond);

void wholeTurnWithServerTools(benchmark::State& state, const bench::UserMemories* memories) {
  Setup s(true, memories);
  const auto offered = s.tools->catalog->Available(Context::Background(), s.in.UserID);
  std::size_t schema_bytes = 0;
  for (const auto& t : offered) schema_bytes += json::Encode(t.InputSchema).size();
  for (auto _ : state) s.Turn(state);
  state.counters["tools"] = static_cast<double>(offered.size());
  state.counters["schemaBytes"] = static_cast<double>(schema_bytes);
}

void BM_WholeTurnWithServerTools(benchmark::State& state) {
  wholeTurnWithServerTools(state, nullptr);
}
// The CPU column counts every thread of the process, the recall thread of the turn included.
BENCHMARK(BM_WholeTurnWithServerTools)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

const bench::UserMemories& fiveHundredMemories() {
  static const bench::UserMemories mem(500);
  return mem;
}

void BM_WholeTurnWithServerToolsAndMemories(benchmark::State& state) {
  const bench::UserMemories& mem = fiveHundredMemories();
  wholeTurnWithServerTools(state, &mem);
}
BENCHMARK(BM_WholeTurnWithServerToolsAndMemories)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BareRecallScan(benchmark::State& state) {
  const bench::UserMemories& mem = fiveHundredMemories();
  bench::BareScan scan(mem);
  for (auto _ : state) benchmark::DoNotOptimize(scan.Run(mem.query).data());
}
BENCHMARK(BM_BareRecallScan)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The three above in one loop, with a fourth: the turn whose fake recaller first runs the bare
// scan, the least a turn that reads every vector can cost (the sweep takes the cache from the
// rest of the turn). Rounds of a block of each kind, each block after one untimed warm-up run,
// the process's CPU time and the elapsed time taken around every run. The speed of a shared
// machine drifts by half within seconds, so the recall's share of a turn, (with - without) /
// bare, is taken per round, where all of them ran within a few milliseconds of each other; the
// counters give its median and range over the rounds, the same for the scan-only turn
// (floorShare), and the median of each kind of run. The plain names are CPU time, all threads
// together; those ending in "Wall" are the time the caller waited, which is less than the CPU
// time when the recall runs on another core beside the turn's own work.
void BM_RecallShareOfTurn(benchmark::State& state) {
  constexpr int kBlock = 4;
  const bench::UserMemories& mem = fiveHundredMemories();
  bench::BareScan scan(mem);
  bench::BareScan scan_in_turn(mem);
  Setup without(true);
  Setup with(true, &mem);
  Setup scan_only(true, &mem, &scan_in_turn);
  struct cost {
    double cpu = 0, wall = 0;
  };
  auto timed = [](auto&& run) {
    const double cpu = processSeconds();
    const auto wall = Clock::now();
    run();
    return cost{processSeconds() - cpu, std::chrono::duration<double>(Clock::now() - wall).count()};
  };
  auto turn = [&](Setup& s) {
    s.NextTurn();
    return timed([&] { s.a->HandleText(Context::Background(), s.emit, s.in); });
  };
  auto bare = [&] { return timed([&] { benchmark::DoNotOptimize(scan.Run(mem.query).data()); }); };
  enum { kWithout, kWith, kScanOnly, kBare, kKinds };
  const std::function<cost()> runs[kKinds] = {
      [&] { return turn(without); }, [&] { return turn(with); },
      [&] { return turn(scan_only); }, bare};
  struct series {
    std::vector<double> cpu, wall;
  };
  series each[kKinds], share, floor_share;
  for (auto _ : state) {
    cost t[kKinds] = {};
    for (int k = 0; k < kKinds; ++k) {
      (void)runs[k]();
      for (int i = 0; i < kBlock; ++i) {
        const cost c = runs[k]();
        t[k].cpu += c.cpu;
        t[k].wall += c.wall;
      }
      each[k].cpu.push_back(t[k].cpu / kBlock);
      each[k].wall.push_back(t[k].wall / kBlock);
    }
    share.cpu.push_back((t[kWith].cpu - t[kWithout].cpu) / t[kBare].cpu);
    share.wall.push_back((t[kWith].wall - t[kWithout].wall) / t[kBare].wall);
    floor_share.cpu.push_back((t[kScanOnly].cpu - t[kWithout].cpu) / t[kBare].cpu);
    floor_share.wall.push_back((t[kScanOnly].wall - t[kWithout].wall) / t[kBare].wall);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto range = [&](const std::string& name, const std::vector<double>& v) {
    state.counters[name] = median(v);
    state.counters[name + "Min"] = v.empty() ? 0 : *std::min_element(v.begin(), v.end());
    state.counters[name + "Max"] = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  };
  const char* names[kKinds] = {"without", "with", "scanOnly", "bare"};
  for (int k = 0; k < kKinds; ++k) {
    state.counters[std::string(names[k]) + "Us"] = median(each[k].cpu) * 1e6;
    state.counters[std::string(names[k]) + "WallUs"] = median(each[k].wall) * 1e6;
  }
  range("share", share.cpu);
  range("shareWall", share.wall);
  range("floorShare", floor_share.cpu);
  range("floorShareWall", floor_share.wall);
}
BENCHMARK(BM_RecallShareOfTurn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
