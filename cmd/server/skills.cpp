/*
 * Start-up hands the service its embedder, and two threads then work side by side: one sends the
 * model a single text, the other has the service reindex its skills. The stop function that
 * setupSkillEmbedding returns shares ownership of both threads and holds their cancel functions.
 * The three adapters are thin: each forwards to one shared object and turns its answer into the
 * caller's types. toolChecker and toolRunner take a skill to the registry and the executor, and
 * skillRetriever brings search hits to the agent.
 */
#include "cmd/server/skills.hpp"

#include <chrono>
#include <thread>

#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {
namespace {

constexpr auto kWarmUpTimeout = std::chrono::minutes(2);
constexpr auto kBackfillTimeout = std::chrono::minutes(5);
constexpr std::string_view kWarmUpText = "kuvo hazır";

void warmUp(const Context& runCtx, llm::Embedder& embedder, const log::Logger& lg) {
  auto [ctx, cancel] = WithTimeout(runCtx, kWarmUpTimeout);
  const auto start = std::chrono::steady_clock::now();
  // The vector itself is dropped; only whether the call succeeded and how long it took matter.
  // Cancelling right after it covers the failure path and the success path alike.
  auto vec = embedder.Embed(ctx, kWarmUpText);
  cancel();
  if (!vec) {
    lg.Warn("embedding modeli ısıtılamadı (ilk arama yavaş olabilir)", {{"err", vec.error()}});
    return;
  }
  // Rounds to the nearest millisecond where a duration_cast would cut off: 1499.6 ms is logged as
  // 1500, not 1499.
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            start);
  lg.Info("embedding modeli ısıtıldı", {{"sure", took}});
}

}  // namespace

void backfillSkillEmbeddings(const Context& job, skill::Service& svc, const log::Logger& lg) {
  skill::ReindexReport report;
  Error err = svc.Reindex(job, false, report);
  // Tested before the plain error, so that a fill stopped by shutdown is logged as an interruption
  // and does not ask the operator to check the services and retry.
  if (err && job.Err()) {
    lg.Info("skill embedding doldurma yarıda kesildi", {{"err", err}});
  } else if (err) {
    lg.Warn(
        "skill embedding doldurulamadı (Ollama/Mongo erişilebilir mi? POST /api/skills/reindex "
        "ile tekrar dene)",
        {{"err", err}});
  } else if (report.Embedded > 0 || report.Failed > 0) {
    // Failures alone are enough for this line. With 7 skills scanned, none embedded and none
    // failed, nothing is logged.
    lg.Info("skill embedding dolduruldu", {{"taranan", report.Total},
                                           {"üretilen", report.Embedded},
                                           {"başarısız", report.Failed}});
  }
}

std::function<void()> setupSkillEmbedding(const Context& runCtx,
                                          std::shared_ptr<skill::Service> svc,
                                          std::shared_ptr<llm::Embedder> embedder,
                                          std::shared_ptr<log::Logger> logger,
                                          const config::Config& cfg) {
  // Comes first because the switched-off path below logs too.
  if (!logger) logger = log::Default();
  if (cfg.Ollama.EmbedModel.empty() || !embedder || !svc) {
    logger->Info(
        "skill embedding kapalı (OLLAMA_EMBED_MODEL boş): arama yalnızca anahtar kelimeyle çalışır");
    // A stop function that does nothing, so the caller can call it without asking whether the
    // feature is on.
    return [] {};
  }
  // Must precede the backfill thread, which reaches the embedder through this service.
  svc->SetEmbedder(embedder);
  logger->Info("skill embedding etkin", {{"model", cfg.Ollama.EmbedModel}});

  // The warm-up has its own context so that the stop function can end it too: a thread still
  // inside a request when the process exits would outlive what it uses.
  auto [warm_ctx, end_warm] = WithCancel(runCtx);
  // The thread sits behind a shared_ptr because std::function needs a copyable closure and a
  // jthread can only be moved. The captured pointers keep the embedder and the logger alive while
  // it runs.
  auto warm = std::make_shared<std::jthread>([warm_ctx = warm_ctx, embedder, logger] {
    // An exception that left the thread's function would end the process through std::terminate,
    // so it becomes a warning here.
    try {
      warmUp(warm_ctx, *embedder, *logger);
    } catch (const std::exception& e) {
      logger->Warn("embedding modeli ısıtılamadı (ilk arama yavaş olabilir)",
                   {{"err", errors::New(e.what())}});
    }
  });

  auto [job, cancel] = WithTimeout(runCtx, kBackfillTimeout);
  auto worker = std::make_shared<std::jthread>([job = job, svc, logger] {
    try {
      backfillSkillEmbeddings(job, *svc, *logger);
    } catch (const std::exception& e) {
      logger->Warn(
          "skill embedding doldurulamadı (Ollama/Mongo erişilebilir mi? POST /api/skills/reindex "
          "ile tekrar dene)",
          {{"err", errors::New(e.what())}});
    }
  });
  // Each cancel comes before its join; otherwise the join could last until that thread's time-out.
  // A second call finds neither thread joinable and returns.
  return [cancel = cancel, worker, end_warm = end_warm, warm] {
    cancel();
    if (worker->joinable()) worker->join();
    end_warm();
    if (warm->joinable()) warm->join();
  };
}

// By the exact name, not Find's name-or-id: a skill is saved naming its tool by the tool's own
// name, never by an id or another spelling, so the name it shows and offers is the tool that
// runs. Every name accepted here is one Find takes as that same record, since Find tries the
// name first.
bool toolChecker::HasTool(const Context& ctx, const std::string& name) {
  return registry_->GetByName(ctx, name).has_value();
}

Result<skill::ToolRunResult> toolRunner::ExecuteTool(const Context& ctx, const std::string& tool,
                                                     const nlohmann::json& args,
                                                     const std::string& user_id,
                                                     const std::string& address_group) {
  tool::ExecuteRequest req;
  req.Ref = tool;
  req.Input = args;
  req.Actor = "agent";
  req.UserID = user_id;
  req.AddressGroup = address_group;
  auto res = exec_->Execute(ctx, std::move(req));
  // The error is passed on as it came, so callers can still recognise its kind, such as a
  // PermissionError.
  if (!res) return Fail(res.error());
  return skill::ToolRunResult{std::move(res->ToolName), std::move(res->Output), res->DurationMs};
}

std::vector<agent::RetrievedSkill> skillRetriever::TopSkills(const Context& ctx,
                                                             const std::string& query,
                                                             int limit) {
  if (!svc_ || unicode::TrimSpace(query).empty()) return {};
  skill::SearchRequest req;
  req.Query = query;
  req.Mode = "hybrid";
  req.Limit = limit;
  req.MinScore = 0;
  auto hits = svc_->Search(ctx, req);
  if (!hits) return {};
  std::vector<agent::RetrievedSkill> out;
  out.reserve(hits->size());
  for (const skill::SearchResult& h : *hits) {
    agent::RetrievedSkill r;
    r.Name = h.Skill.Name;
    r.Description = h.Skill.Description;
    // Only a skill of the tool type offers a tool: an llm skill that has a "tool" key in its
    // configuration keeps an empty one. Trimming turns " kuvo.echo " into "kuvo.echo", the form an
    // exact name lookup needs.
    if (h.Skill.ExecutorType == skill::kExecTool) r.Tool = unicode::TrimSpace(h.Skill.ToolName());
    r.Score = h.Score;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kuvo::server
