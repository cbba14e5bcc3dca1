#include "cmd/server/memory.hpp"

#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {

constexpr auto kMemoryCloseTimeout = std::chrono::seconds(5);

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
  auto parts = std::make_shared<memoryParts>();
  parts->svc = memory::NewService(std::move(repo), std::move(bus), opt);

  const std::string embed_model = unicode::TrimSpace(cfg.Ollama.EmbedModel);
  const bool embedding = !embed_model.empty() && embedder;
  if (embedding) {
    parts->svc->SetEmbedder(std::move(embedder), embed_model);
  } else {
    logger->Warn(
        "kalıcı bellek embedding olmadan çalışıyor (OLLAMA_EMBED_MODEL boş): arama yalnızca "
        "anahtar kelimeyle, aynı konudaki eski anı güncellenmez");
  }
  parts->recaller = std::make_shared<memoryRecaller>(parts->svc, mc.RecallMinScore);

  logger->Info("kalıcı bellek ETKİN",
               {{"otomatikÖğrenme", mc.AutoLearn},
                {"sorular", false},
                {"embedding", embedding},
                {"minSkor", mc.RecallMinScore},
                {"öğrenmeModeli", mc.LearnModel.empty() ? "(sohbet modeli)" : mc.LearnModel}});
  return parts;
}

void closeMemory(const memoryParts* parts, const log::Logger& log) {
  if (!parts || !parts->svc) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kMemoryCloseTimeout);
  Error err = parts->svc->Close(ctx);
  cancel();
  if (err) log.Warn("bellek servisi zamanında kapanmadı", {{"err", err}});
}

}  // namespace kuvo::server
