#include "cmd/server/run.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/server/accounts.hpp"
#include "cmd/server/adapters.hpp"
#include "cmd/server/features.hpp"
#include "cmd/server/harden.hpp"
#include "cmd/server/notify.hpp"
#include "cmd/server/memory.hpp"
#include "cmd/server/knowledge.hpp"
#include "cmd/server/shutdown.hpp"
#include "cmd/server/signals.hpp"
#include "cmd/server/skills.hpp"
#include "cmd/server/stores.hpp"
#include "cmd/server/tools.hpp"
#include "cmd/server/workflows.hpp"
#include "cmd/server/voice.hpp"
#include "config/config.hpp"
#include "internal/conversation/service.hpp"
#include "internal/agent/agent.hpp"
#include "internal/api/api.hpp"
#include "internal/api/ws/hub.hpp"
#include "internal/audit/audit.hpp"
#include "internal/event/event.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/persona/persona.hpp"
#include "internal/settings/settings.hpp"
#include "internal/skill/service.hpp"
#include "pkg/http/server.hpp"
#include "pkg/httpproto/httpproto.hpp"
#include "pkg/log/log.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {
namespace {

// What the listener thread hands back: exactly one value, an error or none. The slot holds it
// so the thread never blocks, whether or not anybody still waits.
class listenerResult {
 public:
  void Put(Error err) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(err);
  }
  std::optional<Error> Take() {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  std::optional<Error> value_;
};

class httpCloser : public closer {
 public:
  explicit httpCloser(api::Server* srv) : srv_(srv) {}
  Error Close(const Context& ctx) override { return srv_->Shutdown(ctx); }

 private:
  api::Server* srv_;
};

}  // namespace

void warnIfOllamaDown(const Context& runCtx, ollama::Client& client, const log::Logger& lg,
                      const config::Config& cfg) {
  auto [ctx, cancel] = WithTimeout(runCtx, std::chrono::seconds(5));
  auto models = client.ListModels(ctx);
  cancel();
  if (!models) {
    lg.Warn("Ollama'ya ulaşılamadı; sohbet özellikleri çalışmayabilir. Ollama çalışıyor mu?",
            {{"baseUrl", httpproto::RedactURL(cfg.Ollama.BaseURL)}, {"err", models.error()}});
    return;
  }
  std::vector<std::string> names;
  for (const auto& m : *models) names.push_back(m.Name);
  lg.Info("Ollama hazır", {{"baseUrl", httpproto::RedactURL(cfg.Ollama.BaseURL)},
                           {"varsayılanModel", cfg.Ollama.Model},
                           {"modeller", names}});
  if (cfg.Ollama.Model.empty()) {
    lg.Warn("OLLAMA_MODEL ayarlanmamış: sohbet istekleri model belirtmeden başarısız olur");
  }
}

void warnSettings(const config::Config& cfg, const log::Logger& lg) {
  const auto secrets = secretVariables();
  for (const config::Fallback& f : cfg.Fallbacks) {
    const bool secret = std::find(secrets.begin(), secrets.end(), f.Key) != secrets.end();
    const std::string value = secret ? std::string("***") : f.Value;
    if (f.Reason.empty()) {
      lg.Warn("geçersiz ayar değeri, varsayılan kullanılıyor",
              {{"key", f.Key}, {"value", value}, {"default", f.Default}});
    } else {
      lg.Warn("ayar değeri kullanılamıyor, yerine başka değer kullanılıyor",
              {{"key", f.Key}, {"value", value}, {"used", f.Default}, {"reason", f.Reason}});
    }
  }
  // The client speaks HTTP only; any other address passes the configuration's URL check and
  // then fails every call.
  const std::string_view base = cfg.Ollama.BaseURL;
  const auto scheme_is = [&](std::string_view s) {
    return base.size() > s.size() && unicode::EqualFold(base.substr(0, s.size()), s);
  };
  if (!scheme_is("http://") && !scheme_is("https://")) {
    lg.Warn("OLLAMA_BASE_URL kullanılamıyor: yalnızca http ve https adresleri desteklenir; "
            "sohbet ve gömme istekleri başarısız olacak",
            {{"baseUrl", httpproto::RedactURL(cfg.Ollama.BaseURL)}});
  }
}

Error run() {
  // 1. Configuration.
  auto loaded = config::Load();
  if (!loaded) return loaded.error();
  const config::Config cfg = std::move(*loaded);
  // From here on the secrets live in cfg only: the programs sys.exec runs must not find them in
  // the process's environment or memory. No other thread runs yet.
  scrubEnvironment(secretVariables());
  markNotDumpable();

  // 2. Logger.
  auto logger = log::NewLogger(cfg.Log.Level, cfg.Log.Format);
  log::SetDefault(logger);
  const log::Logger& lg = *logger;
  lg.Info("kuvo-ai başlıyor", {{"version", kVersion},
                               {"env", cfg.Env},
                               {"addr", cfg.HTTP.Addr},
                               {"ollama", httpproto::RedactURL(cfg.Ollama.BaseURL)}});
  warnSettings(cfg, lg);

  closeStack closes;

  // 3. Signals: the run context ends at the first SIGINT or SIGTERM.
  auto signals = std::make_shared<SignalCapture>(Context::Background());
  closes.Push([signals] { signals->Release(); });
  const Context& runCtx = signals->RunContext();

  // 4. Stores.
  auto [stores, closeStores] = openStores(runCtx, lg, cfg);
  closes.Push(closeStores);

  // 5. Conversations.
  auto conversations = conversation::NewService(stores.conversations);

  // 6. Ollama client: provider, tool-chat provider and embedder in one.
  auto ollamaClient =
      ollama::New(cfg.Ollama.BaseURL, cfg.Ollama.Model, cfg.Ollama.RequestTimeout);
  ollamaClient->WithEmbedModel(cfg.Ollama.EmbedModel)
      .WithTunables(cfg.Ollama.KeepAlive, cfg.Ollama.MaxContext, cfg.Ollama.NumGPU,
                    cfg.Ollama.NumBatch, cfg.Ollama.NumThread)
      .WithRetry(cfg.Ollama.MaxAttempts, cfg.Ollama.RetryBase);

  // 7. Event bus.
  auto bus = event::NewMemoryBus(logger, 256);
  closes.Push([bus] { bus->Close(); });

  // 8. Skills, with their embedder and the background fill of missing vectors.
  auto skills = skill::NewService(stores.skills, bus);
  closes.Push(setupSkillEmbedding(runCtx, skills, ollamaClient, logger, cfg));

  // 9. Knowledge base: the service, the store's vector index, resumed embedding.
  auto knowledgeSvc = setupKnowledge(runCtx, stores.knowledge, bus, ollamaClient, logger, cfg,
                                     [&closes](std::function<void()> fn) { closes.Push(fn); });

  // 10. Audit log; standard output when the file cannot be opened.
  auto auditLog = audit::OpenWithFallback(cfg.Audit.Path, logger);
  if (!auditLog) return auditLog.error();
  closes.Push([a = *auditLog] { (void)a->Close(); });

  // 11. Tools: permissions, registry, executor and the built-in set; a failure is fatal. The
  // programs' stop follows the signal once the workflow runs have been told of it (step 22).
  auto [programsStop, stopPrograms] = WithCancel(Context::Background());
  auto tools = setupTools(runCtx, stores.tools, bus, tool::AuditRecorder(*auditLog), logger, cfg,
                          programsStop);
  if (!tools) return tools.error();
  // A database that comes back empty after an outage gets the catalogue back before it serves.
  if (stores.db) stores.db->AfterOutage(catalogueRepair(tools->registry));
  skills->SetTools(std::make_shared<toolChecker>(tools->registry),
                   std::make_shared<toolRunner>(tools->executor));

  // 12. Runtime chat settings: the environment's defaults first, then the settings file. Set
  // runs before persistence is on, so start-up never writes the file.
  auto settingsSvc = settings::New(settings::Values{}, logger, bus);
  {
    settings::Values defaults;
    defaults.Model = cfg.Ollama.Model;
    defaults.Temperature = cfg.LLM.Temperature;
    defaults.TopP = cfg.LLM.TopP;
    defaults.MaxTokens = cfg.LLM.MaxTokens;
    defaults.ContextSize = cfg.LLM.ContextSize;
    if (auto r = settingsSvc->Set(defaults); !r) {
      lg.Warn("varsayılan ayarlar uygulanamadı", {{"err", r.error()}});
    }
    if (Error err = settingsSvc->EnablePersistence(cfg.SettingsPath)) {
      lg.Warn("kayıtlı ayarlar okunamadı; .env varsayılanları kullanılıyor",
              {{"path", cfg.SettingsPath}, {"err", err}});
    }
  }

  // 13. Agent.
  agent::Config agentCfg;
  agentCfg.MaxHistory = static_cast<int>(cfg.Chat.MaxHistoryMessages);
  agentCfg.MaxInputRunes = static_cast<int>(cfg.Chat.MaxInputRunes);
  agentCfg.GenerationTimeout = cfg.Chat.GenerationTimeout;
  agentCfg.Timezone = cfg.Chat.Timezone;
  agentCfg.ContextWindow = static_cast<int>(cfg.Chat.DefaultContextTokens);
  agentCfg.MaxIterations = static_cast<int>(cfg.Chat.MaxAgentIterations);
  agentCfg.OptionsFunc = [settingsSvc] { return settingsSvc->LLMOptions(); };
  agentCfg.PromptEditsFunc = [settingsSvc] {
    return std::make_pair(*settingsSvc->PromptOverrides(), *settingsSvc->PromptDisabled());
  };
  agentCfg.ModelFunc = [settingsSvc] { return settingsSvc->Model(); };
  agentCfg.ConfirmFunc = [settingsSvc] { return settingsSvc->ConfirmMode(); };
  auto chatAgent = agent::New(conversations, ollamaClient, prompt::Default(), bus, logger, agentCfg);
  // A conversation's delete stops the answer running in it.
  agent::StopTurnsOnDelete(*conversations, chatAgent);
  chatAgent->SetTools(std::make_shared<agentRunner>(tools->executor),
                      std::make_shared<agentCatalog>(tools->registry, tools->grants));
  chatAgent->SetSkills(std::make_shared<skillRetriever>(skills));
  chatAgent->SetKnowledge(std::make_shared<knowledgeRetriever>(knowledgeSvc, kKnowledgeMinScore));
  lg.Info("ajan tool çağırma ETKİN",
          {{"maxIterations", cfg.Chat.MaxAgentIterations}, {"skillRetrieval", true}});

  // 13b. Long-term memory (optional): recall and learning for the agent.
  auto mem = setupMemory(stores.memories, bus, ollamaClient, ollamaClient, logger, cfg);
  if (mem) chatAgent->SetMemory(mem->recaller, mem->learner);
  closes.Push([mem, logger] { closeMemory(mem.get(), *logger); });

  // 15-16. Voice input and spoken output.
  voiceEngines voice = setupVoice(cfg, lg);

  // 14. WebSocket hub; memory questions join it once memory exists.
  ws::Options hubOpts;
  hubOpts.PingInterval = cfg.WS.PingInterval;
  hubOpts.PongWait = cfg.WS.PongWait;
  hubOpts.WriteWait = cfg.WS.WriteWait;
  hubOpts.OutboundBuffer = static_cast<int>(cfg.WS.OutboundBuffer);
  auto hub = ws::NewHub(ws::AgentPort(chatAgent), logger, hubOpts);
  connectMemory(runCtx, mem, hub, tools->registry.get(), logger);
  hub->SetSpeech(voice.stt, voice.tts);

  // 21. Persona profiles.
  std::shared_ptr<persona::Service> personas;
  if (auto made = persona::NewService(stores.personas, logger); made) {
    personas = *made;
    chatAgent->SetPersonas(std::make_shared<personaSource>(personas));
    bool inMemory = std::dynamic_pointer_cast<persona::MemoryRepository>(stores.personas) != nullptr;
    lg.Info("kullanıcı profilleri ETKİN",
            {{"depo", inMemory ? "bellek içi (kalıcı değil)" : "mongo (kalıcı)"}});
  } else {
    lg.Warn("kullanıcı profilleri kurulamadı (profil kuralları kapalı)", {{"err", made.error()}});
  }
  watchInstructionRoom(chatAgent, bus, personas);

  // 22. Workflows: the engine's capabilities over the services made above, the service, its
  // close (first of the registered closes at shutdown) and the runs a previous process left.
  workflowSources wfSources;
  wfSources.provider = ollamaClient;
  wfSources.model = [settingsSvc] { return settingsSvc->Model(); };
  wfSources.opts = [settingsSvc] { return settingsSvc->LLMOptions(); };
  wfSources.executor = tools->executor;
  wfSources.conversations = conversations;
  wfSources.skills = skills;
  wfSources.knowledge = knowledgeSvc;
  auto workflows = setupWorkflows(runCtx, stores.workflows, workflowDeps(wfSources), logger, cfg);
  closes.Push([workflows, &lg] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    if (Error err = workflows->Close(ctx)) {
      lg.Warn("akış servisi zamanında kapanmadı", {{"err", err}});
    }
    cancel();
  });
  // A run must not take the answer of a program the signal killed for the program's own end.
  closes.Push([unhook = stopWorkflowsBeforePrograms(runCtx, workflows, stopPrograms)] {
    (void)unhook();
  });

  // 19. Accounts: built even with accounts off, so the HTTP layer can tell the two apart.
  auto accounts = newUserService(runCtx, stores.users, lg, cfg);

  // 20. Notifications: delivered live through the hub, with the assistant's tools.
  auto notifications = setupNotify(runCtx, stores.notifications, accounts, hub, tools->registry,
                                   logger, storeWait(cfg), cfg.Users.Enabled);

  // 24. HTTP application. Its base context is not the run context: the sessions it carries
  // must outlive the signal until the hub has drained them.
  api::Config apiCfg;
  apiCfg.Env = cfg.Env;
  apiCfg.Version = kVersion;
  apiCfg.AllowedOrigins = cfg.HTTP.AllowedOrigins;
  apiCfg.DefaultUserID = cfg.Chat.DefaultUserID;
  apiCfg.DefaultModel = cfg.Ollama.Model;
  apiCfg.DefaultPageSize = 50;
  apiCfg.MaxPageSize = 200;
  apiCfg.BodyLimit = cfg.WS.MaxMessageBytes;
  apiCfg.TLSCertFile = cfg.HTTP.TLSCertFile;
  apiCfg.TLSKeyFile = cfg.HTTP.TLSKeyFile;
  apiCfg.StaticDir = cfg.HTTP.StaticDir;
  apiCfg.MaxConnections = static_cast<int>(cfg.HTTP.MaxConnections);
  apiCfg.AuthKey = cfg.Auth.APIKey;
  apiCfg.UsersEnabled = cfg.Users.Enabled;
  if (!stores.inMemory) apiCfg.StoreTimeout = storeWait(cfg);
  // 23. Feature status, from the configuration and the stores actually in use.
  apiCfg.System = systemFeatures(cfg, stores.inMemory);
  api::Deps deps;
  deps.Conversations = conversations;
  deps.LLM = ollamaClient;
  deps.Hub = hub;
  deps.Bus = bus;
  deps.Settings = settingsSvc;
  deps.Skills = skills;
  deps.Tools = tools->registry;
  deps.ToolExec = tools->executor;
  deps.Grants = tools->grants;
  deps.Workflows = workflows;
  deps.Personas = personas;
  deps.Users = accounts;
  deps.Notify = notifications;
  if (mem) deps.Memory = mem->svc;
  deps.Knowledge = knowledgeSvc;
  deps.Audit = *auditLog;
  std::shared_ptr<api::Server> srv =
      api::New(Context::Background(), logger, std::move(apiCfg), std::move(deps));

  // 25. Ollama check: only logs.
  warnIfOllamaDown(runCtx, *ollamaClient, lg, cfg);

  // Lines below warning level are held back for a moment; the start-up's are all out before
  // the first request can be answered.
  lg.Flush();

  // 26. Listener on its own thread.
  auto [waitCtx, wake] = WithCancel(runCtx);
  auto result = std::make_shared<listenerResult>();
  std::thread listener([srv, result, wake = wake, addr = cfg.HTTP.Addr] {
    Error err = srv->Listen(addr);
    result->Put(errors::Is(err, http::ErrServerClosed) ? Error() : err);
    wake();
  });
  struct joiner {
    std::thread& t;
    ~joiner() {
      if (t.joinable()) t.join();
    }
  } joinListener{listener};

  waitCtx.Wait();
  if (auto res = result->Take()) {
    if (*res) return errors::Wrap(*res, "http dinleme hatası");
    return {};
  }

  // The default action is back before the line goes out, so a second signal sent on seeing
  // the line always ends the process at once.
  signals->Release();
  lg.Info("kapatma sinyali alındı, kapatılıyor");
  // Out at once, not with the next batch: whoever waits for the line to send a second signal
  // must see it before the shutdown has run on.
  lg.Flush();
  armExitDeadline(std::chrono::steady_clock::now() + cfg.HTTP.ShutdownTimeout);
  auto [deadline, releaseDeadline] = WithTimeout(Context::Background(), cfg.HTTP.ShutdownTimeout);
  httpCloser httpClose(srv.get());
  funcCloser agentClose([&chatAgent](const Context& c) { return chatAgent->Close(c); });
  funcCloser hubClose([&hub](const Context& c) { return hub->Close(c); });
  shutdownWith(deadline, lg, &agentClose, &hubClose, &httpClose);
  releaseDeadline();
  // A batch is written buffer by buffer, not in the order of its lines: what the shutdown's
  // last requests logged goes out first, so that the stop line is the last.
  lg.Flush();
  lg.Info("kuvo-ai durdu");
  markStopped();
  return {};
}

}  // namespace kuvo::server
