// Cost of one tool call through the executor: resolve, input size and schema check with
// defaults, policy, a trivial handler (on the handler pool, or on the calling thread when it is
// marked non-blocking, as the built-in ones are), one audit line written to a file and one event
// on the in-process bus.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/audit/audit.hpp"
#include "internal/event/event.hpp"
#include "internal/tool/executor.hpp"
#include "pkg/log/log.hpp"

namespace {

using nlohmann::json;
using namespace kuvo;

// One registry, bus, audit log and executor, built in dependency order and shared by every
// benchmark here. The constructor throws as soon as a step fails, so nothing is measured on a
// half-built executor.
struct Setup {
  Setup() {
    quiet = std::make_shared<log::Logger>([](std::string_view) {});
    // The process id in the name keeps two runs at the same time from writing to, or removing,
    // each other's file.
    path = std::filesystem::temp_directory_path() /
           ("kuvo_bench_tool_audit_" + std::to_string(::getpid()) + ".jsonl");
    auto opened = audit::New(path.string(), quiet);
    if (!opened) throw std::runtime_error(opened.error().Message());
    audit_log = *opened;
    bus = event::NewMemoryBus(quiet, 256);
    registry = tool::NewRegistry(tool::NewMemoryRepo(), bus);

    tool::Tool t;
    t.Name = "bench.echo";
    t.Description = "Girdiyi geri döndürür";
    t.InputSchema = json::parse(R"({
      "type": "object",
      "required": ["text"],
      "properties": {
        "text": {"type": "string", "maxLength": 200},
        "count": {"type": "integer", "minimum": 1, "maximum": 10, "default": 1}
      },
      "additionalProperties": false
    })");
    // Reading "count" relies on the schema check having filled in its default: the benchmark input
    // holds only "text", and operator[] on a const json must not be given a missing key. The
    // result here is therefore count 1.
    const tool::Handler echo = [](const Context&, const tool::Tool&,
                                  const json& in) -> Result<json> {
      return json{{"text", in["text"]}, {"count", in["count"]}};
    };
    auto made = registry->EnsureBuiltin(Context::Background(), echo, true, t);
    if (!made) throw std::runtime_error(made.error().Message());
    // The same schema and handler body under a second name, so the two benchmarks differ only in
    // where the handler runs.
    t.Name = "bench.echo.inline";
    made = registry->EnsureBuiltin(Context::Background(), tool::NonBlocking(echo), true, t);
    if (!made) throw std::runtime_error(made.error().Message());

    auto grants = tool::NewGrantStore(
        tool::Policy{tool::PermRead | tool::PermWrite | tool::PermExecute, false, false});
    executor = tool::NewExecutor(registry, grants, tool::AuditRecorder(audit_log), bus,
                                 std::chrono::minutes(2), 0, quiet);
  }
  ~Setup() {
    // The file is removed last, once the log that writes to it is closed.
    bus->Close();
    (void)audit_log->Close();
    std::filesystem::remove(path);
  }

  // Members are destroyed in reverse order, so the executor goes before the registry, bus and log
  // it was built from.
  std::shared_ptr<log::Logger> quiet;
  std::filesystem::path path;
  std::shared_ptr<audit::Logger> audit_log;
  std::shared_ptr<event::MemoryBus> bus;
  std::shared_ptr<tool::Registry> registry;
  std::shared_ptr<tool::Executor> executor;
};

// Built on the first call, which C++ makes safe when several benchmark threads arrive together.
Setup& setup() {
  static Setup s;
  return s;
}

void Execute(benchmark::State& state, const char* ref) {
  // Fetched before the loop, so building the fixture is not timed.
  Setup& s = setup();
  const json input = {{"text", "merhaba dünya"}};
  for (auto _ : state) {
    // Made anew each time because Execute takes it by move; copying the input is thus part of the
    // measured cost.
    tool::ExecuteRequest req;
    req.Ref = ref;
    req.Input = input;
    req.Actor = "agent";
    req.UserID = "u1";
    req.ConversationID = "c1";
    auto got = s.executor->Execute(Context::Background(), std::move(req));
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
}

void BM_ExecuteTrivialHandler(benchmark::State& state) { Execute(state, "bench.echo"); }
void BM_ExecuteNonBlockingHandler(benchmark::State& state) {
  Execute(state, "bench.echo.inline");
}

BENCHMARK(BM_ExecuteTrivialHandler)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExecuteNonBlockingHandler)->Repetitions(10)->ReportAggregatesOnly(true);
// Four threads share the one executor. Wall time is used because the callers' CPU time would miss
// work done on the handler pool.
BENCHMARK(BM_ExecuteTrivialHandler)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ExecuteNonBlockingHandler)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
