#pragma once

// Long-term memory at start-up: the service over its store, and the adapters through which
// the chat agent recalls from it.

#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "internal/agent/ports.hpp"
#include "internal/event/event.hpp"
#include "internal/llm/llm.hpp"
#include "internal/memory/service.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::server {

// The agent's memory recall over the memory service, with the configured minimum score.
class memoryRecaller : public agent::MemoryRecaller {
 public:
  memoryRecaller(std::shared_ptr<memory::Service> svc, double min_score)
      : svc_(std::move(svc)), min_score_(min_score) {}
  std::vector<agent::Recalled> Recall(const Context& ctx, const std::string& user_id,
                                      const std::string& query, int limit) override;

 private:
  std::shared_ptr<memory::Service> svc_;
  double min_score_;
};

// What setupMemory builds; start-up keeps it until exit.
struct memoryParts {
  std::shared_ptr<memory::Service> svc;
  std::shared_ptr<memoryRecaller> recaller;
};

// The memory service and its adapters, or null with MEMORY_ENABLED off; each case is logged.
// The embedder is used only when OLLAMA_EMBED_MODEL is set.
std::shared_ptr<memoryParts> setupMemory(std::shared_ptr<memory::Repository> repo,
                                         std::shared_ptr<event::Bus> bus,
                                         std::shared_ptr<llm::Embedder> embedder,
                                         std::shared_ptr<log::Logger> logger,
                                         const config::Config& cfg);

// Stops the memory service's background jobs, waiting at most 5 s.
void closeMemory(const memoryParts* parts, const log::Logger& log);

}  // namespace kuvo::server
