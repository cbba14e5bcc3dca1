#pragma once

// The memory tools the model may call during a turn: store a fact, correct one, look facts up,
// and ask the user a yes/no question instead of guessing.

#include <memory>
#include <string>
#include <vector>

#include "internal/memory/questions.hpp"
#include "internal/memory/service.hpp"
#include "internal/tool/tool.hpp"

namespace kuvo::memory {

// One tool: its record (registration fills kind and status) and its handler.
struct ToolDef {
  tool::Tool Tool{};
  tool::Handler Handler{};
};

// The handlers act for the user named by the "userId" key of the per-call tool record, which
// the executor fills from the call's request; without it they act for the empty user, which
// the service refuses.
class ToolSet : public std::enable_shared_from_this<ToolSet> {
 public:
  // questions and ask may be null: memory.ask is then not offered.
  ToolSet(std::shared_ptr<Service> svc, std::shared_ptr<QuestionStore> questions,
          std::shared_ptr<AskSink> ask)
      : svc_(std::move(svc)), questions_(std::move(questions)), ask_(std::move(ask)) {}

  // memory.remember, memory.update and memory.recall, and memory.ask when questions can be
  // asked; none without a service.
  std::vector<ToolDef> Definitions();

 private:
  Result<nlohmann::json> remember(const Context& ctx, const tool::Tool& t,
                                  const nlohmann::json& input);
  Result<nlohmann::json> update(const Context& ctx, const tool::Tool& t,
                                const nlohmann::json& input);
  Result<nlohmann::json> recall(const Context& ctx, const tool::Tool& t,
                                const nlohmann::json& input);
  Result<nlohmann::json> askUser(const Context& ctx, const tool::Tool& t,
                                 const nlohmann::json& input);
  // An automatic long-term write for the caller, replacing the target when one is named.
  Result<nlohmann::json> write(const Context& ctx, const tool::Tool& t, const std::string& content,
                               const std::string& target);
  // The output of a write, turned into a confirmation question when the same fact is stored
  // in another spelling.
  nlohmann::json finishWrite(const tool::Tool& t, const Written& w, const std::string& requested);

  std::shared_ptr<Service> svc_;
  std::shared_ptr<QuestionStore> questions_;
  std::shared_ptr<AskSink> ask_;
};

}  // namespace kuvo::memory
