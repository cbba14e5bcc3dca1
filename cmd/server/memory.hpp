#pragma once

// Long-term memory at start-up: the service over its store, the adapters through which the
// chat agent recalls and learns, the confirmation questions that reach the user's sessions,
// and the memory tools.

#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "internal/agent/ports.hpp"
#include "internal/event/event.hpp"
#include "internal/llm/llm.hpp"
#include "internal/api/ws/hub.hpp"
#include "internal/memory/learn.hpp"
#include "internal/memory/questions.hpp"
#include "internal/memory/service.hpp"
#include "internal/tool/registry.hpp"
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

// The agent's learning after a completed turn, with MEMORY_LEARN_MODEL over the turn's model
// when it is set.
class memoryLearner : public agent::MemoryLearner {
 public:
  memoryLearner(std::shared_ptr<memory::Learner> learner, std::string model)
      : learner_(std::move(learner)), model_(std::move(model)) {}
  int Learn(const Context& ctx, const agent::LearnRequest& req) override;

 private:
  std::shared_ptr<memory::Learner> learner_;
  std::string model_;
};

// Sends a question to the user's open sessions.
using questionEmitter = std::function<void(const std::string& user_id,
                                           const std::string& conversation_id,
                                           const protocol::MemoryQuestionPayload& payload)>;

// Memory's question delivery: keeps the question in the store, where sessions that open later
// find it, and pushes it to the sessions open now.
class memoryQuestions : public memory::AskSink {
 public:
  memoryQuestions(std::shared_ptr<memory::QuestionStore> store, questionEmitter emit,
                  std::shared_ptr<log::Logger> logger)
      : store_(std::move(store)), emit_(std::move(emit)), log_(std::move(logger)) {}
  std::string Ask(const std::string& user_id, const std::string& conversation_id,
                  const memory::Question& q) override;

 private:
  std::shared_ptr<memory::QuestionStore> store_;
  questionEmitter emit_;
  std::shared_ptr<log::Logger> log_;
};

// What setupMemory builds; start-up keeps it until exit.
struct memoryParts {
  std::shared_ptr<memory::Service> svc;
  std::shared_ptr<memoryRecaller> recaller;
  std::shared_ptr<memoryLearner> learner;  // null with MEMORY_AUTO_LEARN off
  std::shared_ptr<memory::QuestionStore> questions;
  questionEmitter emitter;  // set once the WebSocket hub exists

  // Registers the memory tools as built-in tools; the first failed registration is returned.
  Error RegisterTools(const Context& ctx, tool::Registry* registry,
                      std::shared_ptr<log::Logger> logger) const;
};

// The question as the WebSocket gateway reads it.
ws::MemoryQuestion gatewayQuestion(const memory::Question& q);

// The hub's link to the questions: lookups for the answer checks and the replay on connect,
// and the answer itself.
ws::MemoryBridge memoryBridge(std::shared_ptr<memoryParts> parts);

// The memory service, its question store and its adapters, or null with MEMORY_ENABLED off;
// each case is logged. The embedder is used only when OLLAMA_EMBED_MODEL is set, the provider
// only for learning.
std::shared_ptr<memoryParts> setupMemory(std::shared_ptr<memory::Repository> repo,
                                         std::shared_ptr<event::Bus> bus,
                                         std::shared_ptr<llm::Provider> provider,
                                         std::shared_ptr<llm::Embedder> embedder,
                                         std::shared_ptr<log::Logger> logger,
                                         const config::Config& cfg);

// Once the hub exists: questions reach the user's sessions through it, the memory tools are
// registered, and the hub answers and replays questions. Nothing without parts.
void connectMemory(const Context& ctx, const std::shared_ptr<memoryParts>& parts,
                   const std::shared_ptr<ws::Hub>& hub, tool::Registry* registry,
                   std::shared_ptr<log::Logger> logger);

// Stops the memory service's background jobs, waiting at most 5 s.
void closeMemory(const memoryParts* parts, const log::Logger& log);

}  // namespace kuvo::server
