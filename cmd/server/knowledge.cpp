#include "cmd/server/knowledge.hpp"

#include <chrono>
#include <thread>

#include "cmd/server/stores.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 2min;
constexpr auto kDefaultIndexTimeout = 10min;
constexpr auto kCloseTimeout = 5s;

// Measures the embedding size and asks the store to prepare its index; only logs the outcome.
void prepareVectorIndex(const Context& runCtx, const Context& jobCtx,
                        knowledge::VectorIndexer& indexer, llm::Embedder& embedder,
                        const log::Logger& lg, const std::string& mode) {
  const auto started = std::chrono::steady_clock::now();
  auto [probeCtx, cancelProbe] = WithTimeout(jobCtx, kProbeTimeout);
  auto probe = embedder.Embed(probeCtx, "kuvo hazır");
  cancelProbe();
  if (!probe || probe->empty()) {
    if (!jobCtx.Done()) {
      lg.Warn("vektör index'i için embedding boyutu ölçülemedi; arama süreç içi skorlamada kalıyor",
              {{"err", probe ? Error() : probe.error()}});
    }
    return;
  }
  const int dims = static_cast<int>(probe->size());
  if (Error err = indexer.PrepareVectorIndex(jobCtx, dims)) {
    if (jobCtx.Done() && runCtx.Done()) return;
    if (errors::Is(err, knowledge::ErrVectorSearchUnavailable) && mode == "auto") {
      lg.Info("MongoDB $vectorSearch kullanılamıyor (mongot yok ya da bağlı değil): skorlama süreç içinde",
              {{"neden", err}});
    } else {
      lg.Warn("MongoDB vektör index'i hazırlanamadı: skorlama süreç içinde "
              "(KNOWLEDGE_VECTOR_SEARCH=off ile sessize al)",
              {{"err", err}});
    }
    return;
  }
  lg.Info("MongoDB $vectorSearch ETKİN",
          {{"index", "kb_chunk_vector"},
           {"boyut", dims},
           {"sure", std::chrono::round<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)}});
}

}  // namespace

std::function<void()> setupKnowledgeVectorSearch(const Context& runCtx,
                                                 std::shared_ptr<knowledge::Repository> repo,
                                                 std::shared_ptr<llm::Embedder> embedder,
                                                 std::shared_ptr<log::Logger> logger,
                                                 const config::Config& cfg) {
  const log::Logger& lg = *logger;
  std::string mode = unicode::TrimSpace(cfg.Knowledge.VectorSearch);
  if (mode.empty()) mode = "auto";
  if (mode == "off") {
    lg.Info("bilgi tabanı vektör arama kapalı (KNOWLEDGE_VECTOR_SEARCH=off): skorlama süreç içinde");
    return [] {};
  }
  auto indexer = std::dynamic_pointer_cast<knowledge::VectorIndexer>(repo);
  if (!indexer) {
    lg.Debug("depo vektör aramayı desteklemiyor; skorlama süreç içinde");
    return [] {};
  }
  if (unicode::TrimSpace(cfg.Ollama.EmbedModel).empty() || !embedder) {
    lg.Info("bilgi tabanı vektör arama atlandı: embedding kapalı (OLLAMA_EMBED_MODEL boş)");
    return [] {};
  }
  auto timeout = cfg.Knowledge.VectorIndexTimeout;
  if (timeout <= decltype(timeout)::zero()) timeout = kDefaultIndexTimeout;
  auto [jobCtx, cancel] = WithTimeout(runCtx, timeout);
  auto thread = std::make_shared<std::thread>(
      [runCtx, jobCtx, indexer, embedder, logger, mode] {
        prepareVectorIndex(runCtx, jobCtx, *indexer, *embedder, *logger, mode);
      });
  return [thread, cancel = cancel] {
    cancel();
    if (thread->joinable()) thread->join();
  };
}

std::shared_ptr<knowledge::Service> setupKnowledge(
    const Context& runCtx, std::shared_ptr<knowledge::Repository> repo,
    std::shared_ptr<event::Bus> bus, std::shared_ptr<llm::Embedder> embedder,
    std::shared_ptr<log::Logger> logger, const config::Config& cfg,
    const std::function<void(std::function<void()>)>& closes) {
  const log::Logger& lg = *logger;
  auto svc = knowledge::NewService(
      repo, std::move(bus), knowledge::Options{.Logger = logger, .StoreTimeout = storeWait(cfg)});
  const std::string model = unicode::TrimSpace(cfg.Ollama.EmbedModel);
  if (!model.empty() && embedder) svc->SetEmbedder(embedder, model);
  closes(setupKnowledgeVectorSearch(runCtx, repo, embedder, logger, cfg));

  if (auto n = svc->Resume(runCtx); !n) {
    lg.Warn("yarım kalan belgelerin embedding işi sürdürülemedi", {{"err", n.error()}});
  } else if (*n > 0) {
    lg.Info("yarım kalan belgelerin embedding işi sürdürülüyor", {{"belge", *n}});
  }

  closes([svc, logger] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kCloseTimeout);
    if (Error err = svc->Close(ctx)) {
      logger->Warn("bilgi tabanı arka plan işleri zamanında bitmedi", {{"err", err}});
    }
    cancel();
  });
  return svc;
}

std::vector<agent::Passage> knowledgeRetriever::Passages(const Context& ctx,
                                                         const std::string& user_id,
                                                         const std::string& query, int limit) {
  if (!svc_ || !svc_->HasDocuments(ctx, user_id)) return {};
  auto hits = svc_->Search(ctx, knowledge::SearchRequest{.UserID = user_id,
                                                         .Query = query,
                                                         .Mode = knowledge::ModeHybrid,
                                                         .Limit = limit,
                                                         .MinScore = min_score_});
  if (!hits) return {};
  std::vector<agent::Passage> out;
  out.reserve(hits->size());
  for (const knowledge::Hit& h : *hits) out.push_back({h.Title, h.Source, h.Text, h.Score});
  return out;
}

}  // namespace kuvo::server
