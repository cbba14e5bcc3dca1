#pragma once

// The small interfaces through which the agent reaches tools, skills, knowledge, memory and
// behaviour profiles. Start-up plugs adapters into them; tests plug fakes. Every operation may be
// called from many turns at once and must be safe for that. The list-returning operations never
// fail: an adapter logs its own failures and returns an empty list.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/offered_tools.hpp"
#include "internal/llm/llm.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"

namespace kuvo::agent {

// What one tool call returned.
struct ToolResult {
  nlohmann::json Output = nlohmann::json::object();  // the tool's output map
  std::int64_t DurationMs = 0;                        // the executor's measured run time
  std::string UI;                                     // a display hint; "form" for a form
  // What the tool's confirmation form sealed: what it showed it would act on. Opaque here; the
  // agent holds it with the form and hands it back only with the call that answers the form.
  nlohmann::json Seal = nullptr;
};

// Called by a running tool with what it is doing and how far it got.
using ProgressFunc = std::function<void(const std::string& step, int percent)>;

// One call of a tool, as the agent asks for it.
struct ToolRequest {
  std::string Tool{};  // the name the call gives
  nlohmann::json Input = nlohmann::json::object();
  // The Seal of the form the call answers (ToolResult::Seal of the call that showed it); null
  // for every other call.
  nlohmann::json Seal = nullptr;
  std::string UserID{};
  std::string ConversationID{};  // the conversation it belongs to; empty when none
  std::string AddressGroup{};    // the client address group it was asked from; empty when unknown
  ProgressFunc Progress{};       // may be empty
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs one call. An error means the call failed.
  virtual Result<ToolResult> Run(const Context& ctx, const ToolRequest& req) = 0;
  // The own name of the tool that Run, handed `ref`, runs (Run finds it by the same rule, which
  // may accept another spelling than the name, such as the tool's id); empty when no tool has
  // that name. An error means the tools could not be read.
  virtual Result<std::string> ToolName(const Context& ctx, const std::string& ref) = 0;
};

class ToolCatalog {
 public:
  virtual ~ToolCatalog() = default;
  // The tools this user may call now; empty means none.
  virtual std::vector<llm::ToolSpec> Available(const Context& ctx, const std::string& user_id) = 0;
  // Available's list prepared for a turn (never null). A catalogue that knows when its list
  // changes hands every turn the same prepared list until then; this one prepares it afresh.
  virtual SharedTools Offered(const Context& ctx, const std::string& user_id) {
    return PrepareTools(Available(ctx, user_id));
  }
};

struct RetrievedSkill {
  std::string Name;
  std::string Description;
  std::string Tool;  // the tool the skill runs; empty when it runs none
  double Score = 0;
};

class SkillRetriever {
 public:
  virtual ~SkillRetriever() = default;
  // The skills that best match the text, best first, at most `limit`.
  virtual std::vector<RetrievedSkill> TopSkills(const Context& ctx, const std::string& query,
                                                int limit) = 0;
};

struct Passage {
  std::string Title;
  std::string Source;
  std::string Text;
  double Score = 0;
};

class KnowledgeRetriever {
 public:
  virtual ~KnowledgeRetriever() = default;
  // The user's knowledge passages that best match the text, best first, at most `limit`.
  virtual std::vector<Passage> Passages(const Context& ctx, const std::string& user_id,
                                        const std::string& query, int limit) = 0;
};

struct Recalled {
  std::string Kind;
  std::string Content;
  double Score = 0;
};

class MemoryRecaller {
 public:
  virtual ~MemoryRecaller() = default;
  // The user's long-term memories that best match the text, best first, at most `limit`.
  virtual std::vector<Recalled> Recall(const Context& ctx, const std::string& user_id,
                                       const std::string& query, int limit) = 0;
};

// What a completed turn hands to memory learning.
struct LearnRequest {
  std::string UserID;
  std::string ConversationID;
  std::string Text;   // the user's message, trimmed
  std::string Model;  // the model of the turn
  llm::Options Options;
};

class MemoryLearner {
 public:
  virtual ~MemoryLearner() = default;
  // Extracts and stores durable facts; returns how many memories were saved or updated.
  virtual int Learn(const Context& ctx, const LearnRequest& req) = 0;
};

struct Persona {
  std::string Name;
  std::string Role;
  std::string Instructions;
  std::string Notes;
};

class PersonaSource {
 public:
  virtual ~PersonaSource() = default;
  // The behaviour profiles assigned to the user.
  virtual std::vector<Persona> ActiveProfiles(const Context& ctx, const std::string& user_id) = 0;
};

}  // namespace kuvo::agent
