/*
 * Builds long-term memory at start-up and joins it to the chat agent, the tool registry and the
 * WebSocket hub. setupMemory comes first and makes the shared parts; connectMemory follows once
 * there is a hub, and gives the parts their emitter before it registers the tools, because the
 * question tool depends on it. A question then goes from the tool through memoryQuestions into the
 * store and out to the user's sessions, and its answer returns through the bridge to
 * memory::ApplyAnswer. closeMemory ends the service's jobs at exit.
 */
#include "cmd/server/memory.hpp"

#include "cmd/server/stores.hpp"
#include "internal/memory/tools.hpp"
#include "internal/protocol/protocol.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {

constexpr auto kMemoryCloseTimeout = std::chrono::seconds(5);
// Given to the question store as its default lifetime: a question put at 10:00 without an expiry
// of its own runs out at 10:10.
constexpr auto kQuestionLifetime = std::chrono::minutes(10);

int memoryLearner::Learn(const Context& ctx, const agent::LearnRequest& req) {
  memory::LearnInput in;
  in.UserID = req.UserID;
  in.ConversationID = req.ConversationID;
  in.Text = req.Text;
  in.Model = model_.empty() ? req.Model : model_;
  in.Options = req.Options;
  // The agent only needs to know how many memories the learner handed back, so an empty result
  // becomes 0.
  return static_cast<int>(learner_->Learn(ctx, in).size());
}

ws::MemoryQuestion gatewayQuestion(const memory::Question& q) {
  ws::MemoryQuestion out;
  out.ID = q.ID;
  out.UserID = q.UserID;
  out.ConversationID = q.ConversationID;
  out.Content = q.Content;
  out.TargetID = q.TargetID;
  out.Text = q.Text;
  for (const auto& o : q.Options) out.Options.push_back({o.Text, o.Confirmed, o.SaveAsNew});
  out.Previous = q.Previous;
  out.ExpiresAt = q.ExpiresAt;
  return out;
}

std::string memoryQuestions::Ask(const std::string& user_id, const std::string& conversation_id,
                                 const memory::Question& q) {
  // The empty string tells the caller that nothing was asked. The check stands before Put, so a
  // question without an id is never stored.
  if (!store_ || q.ID.empty()) return "";
  store_->Put(q);
  log_->Info("bellek sorusu gönderiliyor (tool)", {{"soru", q.ID}, {"conversation", conversation_id}});
  // The payload carries the expiry the store gave the question.
  std::optional<memory::Question> kept = store_->Get(q.ID);
  // Nothing is pushed without an emitter, or when the store does not give the question back; the
  // id is returned all the same.
  if (emit_ && kept) emit_(user_id, conversation_id, ws::QuestionPayload(gatewayQuestion(*kept)));
  return q.ID;
}

Error memoryParts::RegisterTools(const Context& ctx, tool::Registry* registry,
                                 std::shared_ptr<log::Logger> logger) const {
  if (!svc || !registry) return {};
  if (!logger) logger = log::Default();
  std::shared_ptr<memory::AskSink> sink;
  // The sink stays null until an emitter is set, and the tool set then leaves out memory.ask. The
  // emitter is copied here, so setting another one later does not reach tools that are already
  // registered.
  if (questions && emitter) sink = std::make_shared<memoryQuestions>(questions, emitter, logger);
  auto set = std::make_shared<memory::ToolSet>(svc, questions, sink);
  std::vector<std::string> names;
  for (const memory::ToolDef& d : set->Definitions()) {
    // The first failure ends the loop with the tool's name in the message and the cause attached;
    // tools registered before it stay in the registry.
    auto ensured = registry->EnsureBuiltin(ctx, d.Handler, true, d.Tool);
    if (!ensured) {
      return errors::WithCause("bellek tool kaydı başarısız (" + d.Tool.Name +
                                   "): " + ensured.error().Message(),
                               ensured.error());
    }
    // The tool is already registered at this point, so a failed refresh of its fields is only
    // logged and the loop goes on.
    if (Error err = registry->SyncBuiltinFields(ctx, d.Tool)) {
      logger->Warn("bellek tool alanları tazelenemedi", {{"tool", d.Tool.Name}, {"err", err}});
    }
    names.push_back(d.Tool.Name);
  }
  if (names.empty()) return {};
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
  logger->Info("bellek tool'ları kaydedildi", {{"tool", joined}, {"soru", sink != nullptr}});
  return {};
}

ws::MemoryBridge memoryBridge(std::shared_ptr<memoryParts> parts) {
  ws::MemoryBridge b;
  // Each callback holds the shared parts, so the store and the service live as long as the hub
  // keeps the bridge. The question store is used unchecked, which relies on setupMemory having
  // created it.
  b.Get = [parts](const std::string& id) -> std::optional<ws::MemoryQuestion> {
    auto q = parts->questions->Get(id);
    if (!q) return std::nullopt;
    return gatewayQuestion(*q);
  };
  b.PendingFor = [parts](const std::string& user_id, const std::string& conversation_id) {
    std::vector<ws::MemoryQuestion> out;
    for (const auto& q : parts->questions->PendingFor(user_id, conversation_id)) {
      out.push_back(gatewayQuestion(q));
    }
    return out;
  };
  b.Answer = [parts](const Context& ctx, const std::string& user_id,
                     const std::string& question_id, ws::MemoryAnswer answer) -> Error {
    auto r = memory::ApplyAnswer(ctx, parts->svc.get(), parts->questions.get(), user_id,
                                 question_id, {answer.Confirmed, answer.SaveAsNew});
    // What a successful answer produced is dropped; the hub learns only whether it failed, with an
    // unset Error for success.
    return r ? Error() : r.error();
  };
  // The sentinel and the predicate below let the hub tell an unknown question and an invalid
  // answer from other failures without knowing the memory types.
  b.QuestionNotFound = memory::ErrQuestionNotFound;
  b.IsValidation = [](const Error& err) {
    return errors::As<memory::ValidationError>(err) != nullptr;
  };
  return b;
}

void connectMemory(const Context& ctx, const std::shared_ptr<memoryParts>& parts,
                   const std::shared_ptr<ws::Hub>& hub, tool::Registry* registry,
                   std::shared_ptr<log::Logger> logger) {
  if (!parts || !hub) return;
  if (!logger) logger = log::Default();
  // The hub will own the bridge, the bridge owns the parts, and the parts own this emitter. A
  // strong pointer here would close that circle, and none of them would be freed.
  std::weak_ptr<ws::Hub> weak = hub;
  parts->emitter = [weak](const std::string& user_id, const std::string& conversation_id,
                          const protocol::MemoryQuestionPayload& payload) {
    // If the hub is already gone the push is dropped; the question itself is in the store by then.
    if (auto h = weak.lock()) {
      nlohmann::ordered_json j = payload;
      h->BroadcastToUser(user_id, conversation_id, protocol::kServerMemoryQuestion, std::move(j));
    }
  };
  // Must come after the emitter is set, or memory.ask would not be registered. A failure only
  // warns, and the hub still gets its bridge below.
  if (Error err = parts->RegisterTools(ctx, registry, logger)) {
    logger->Warn("bellek tool'ları kaydedilemedi", {{"err", err}});
  }
  hub->SetMemory(memoryBridge(parts));
  logger->Info("bellek tool'ları ETKİN: memory.remember / memory.update / memory.recall / memory.ask");
}

std::vector<agent::Recalled> memoryRecaller::Recall(const Context& ctx, const std::string& user_id,
                                                    const std::string& query, int limit) {
  std::vector<agent::Recalled> out;
  for (const memory::Hit& h : svc_->Recall(ctx, user_id, query, limit, min_score_)) {
    out.push_back({h.Memory.Kind, h.Memory.Content, h.Score});
  }
  return out;
}

std::shared_ptr<memoryParts> setupMemory(std::shared_ptr<memory::Repository> repo,
                                         std::shared_ptr<event::Bus> bus,
                                         std::shared_ptr<llm::Provider> provider,
                                         std::shared_ptr<llm::Embedder> embedder,
                                         std::shared_ptr<log::Logger> logger,
                                         const config::Config& cfg) {
  if (!logger) logger = log::Default();
  const config::Memory& mc = cfg.Memory;
  if (!mc.Enabled) {
    logger->Info(
        "kalıcı bellek KAPALI (MEMORY_ENABLED=false): anı getirme, öğrenme ve /api/memories "
        "devre dışı");
    return nullptr;
  }
  memory::Options opt;
  opt.Logger = logger;
  opt.MaxPerUser = static_cast<int>(mc.MaxPerUser);
  opt.StoreTimeout = storeWait(cfg);
  auto parts = std::make_shared<memoryParts>();
  parts->svc = memory::NewService(std::move(repo), std::move(bus), opt);

  const std::string embed_model = unicode::TrimSpace(cfg.Ollama.EmbedModel);
  // Needs both a name and an embedder; a name of only spaces is trimmed to empty and counts as
  // off. The result is kept in a variable because the embedder is moved away next, while the
  // closing log line still reports it.
  const bool embedding = !embed_model.empty() && embedder;
  if (embedding) {
    parts->svc->SetEmbedder(std::move(embedder), embed_model);
  } else {
    logger->Warn(
        "kalıcı bellek embedding olmadan çalışıyor (OLLAMA_EMBED_MODEL boş): arama yalnızca "
        "anahtar kelimeyle, aynı konudaki eski anı güncellenmez");
  }
  parts->recaller = std::make_shared<memoryRecaller>(parts->svc, mc.RecallMinScore);
  parts->questions = std::make_shared<memory::QuestionStore>(kQuestionLifetime);
  if (mc.AutoLearn) {
    auto extractor = std::make_shared<memory::Extractor>(std::move(provider), logger);
    auto learner = std::make_shared<memory::Learner>(parts->svc, extractor, logger);
    // LearnModel may be empty; the adapter then uses the model of the turn it learns from.
    parts->learner = std::make_shared<memoryLearner>(learner, mc.LearnModel);
  }

  logger->Info("kalıcı bellek ETKİN",
               {{"otomatikÖğrenme", mc.AutoLearn},
                {"sorular", parts->questions != nullptr},
                {"embedding", embedding},
                {"minSkor", mc.RecallMinScore},
                {"öğrenmeModeli", mc.LearnModel.empty() ? "(sohbet modeli)" : mc.LearnModel}});
  return parts;
}

void closeMemory(const memoryParts* parts, const log::Logger& log) {
  // Null parts are the normal case when memory is switched off, so callers need no check of their
  // own.
  if (!parts || !parts->svc) return;
  // The deadline hangs on the background context, so a start-up context that is already cancelled
  // cannot cut the wait short.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kMemoryCloseTimeout);
  Error err = parts->svc->Close(ctx);
  cancel();
  if (err) log.Warn("bellek servisi zamanında kapanmadı", {{"err", err}});
}

}  // namespace kuvo::server
