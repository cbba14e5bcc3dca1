#pragma once

// Start-up wiring of the knowledge base: the service with its embedder, the store's vector index
// where the store keeps one, the resumption of interrupted embedding, and the agent's knowledge
// port.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "internal/agent/ports.hpp"
#include "internal/event/event.hpp"
#include "internal/knowledge/knowledge.hpp"
#include "internal/knowledge/service.hpp"
#include "internal/llm/llm.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::server {

// Prepares the store's vector index in the background when the mode, the store and an embedding
// model allow it. The returned stop function cancels that work and waits for it; it does nothing
// when no work was started.
std::function<void()> setupKnowledgeVectorSearch(const Context& runCtx,
                                                 std::shared_ptr<knowledge::Repository> repo,
                                                 std::shared_ptr<llm::Embedder> embedder,
                                                 std::shared_ptr<log::Logger> logger,
                                                 const config::Config& cfg);

// The knowledge service over the store, with the embedder when an embedding model is set, and
// interrupted embedding resumed. The vector-search stop function and the service's close are
// pushed onto `closes` in that order.
std::shared_ptr<knowledge::Service> setupKnowledge(const Context& runCtx,
                                                   std::shared_ptr<knowledge::Repository> repo,
                                                   std::shared_ptr<event::Bus> bus,
                                                   std::shared_ptr<llm::Embedder> embedder,
                                                   std::shared_ptr<log::Logger> logger,
                                                   const config::Config& cfg,
                                                   const std::function<void(std::function<void()>)>& closes);

// The agent's knowledge port: passages only for users with documents, found by hybrid search
// with a minimum score, best first.
class knowledgeRetriever : public agent::KnowledgeRetriever {
 public:
  knowledgeRetriever(std::shared_ptr<knowledge::Service> svc, double min_score)
      : svc_(std::move(svc)), min_score_(min_score) {}
  std::vector<agent::Passage> Passages(const Context& ctx, const std::string& user_id,
                                       const std::string& query, int limit) override;

 private:
  std::shared_ptr<knowledge::Service> svc_;
  double min_score_;
};

// The minimum score of the chat turn's knowledge passages.
inline constexpr double kKnowledgeMinScore = 0.35;

}  // namespace kuvo::server
