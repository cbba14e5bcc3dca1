#pragma once

// The chat engine shared by every WebSocket session. One HandleText call runs one chat turn for
// one user message: it checks the message and that the conversation is the caller's, takes the
// conversation's single run slot, stores the message, plans the turn, recalls memories and
// knowledge, builds the prompt, streams the model's reply through the tool-call loop, stores the
// reply and hands a completed turn to memory learning. Every step reaches the client as frames
// through the session's Emit and the rest of the process as bus events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/confirm.hpp"
#include "internal/agent/offered_tools.hpp"
#include "internal/agent/recall.hpp"
#include "internal/agent/ports.hpp"
#include "internal/agent/run_state.hpp"
#include "internal/conversation/service.hpp"
#include "internal/ctxmgr/ctxmgr.hpp"
#include "internal/event/event.hpp"
#include "internal/llm/llm.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/protocol/protocol.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/ctx/worker_pool.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::agent {

// Settings of the agent; New fills the defaults noted on each field.
struct Config {
  int MaxHistory = 0;                              // stored messages read as history; 60 when <= 0
  int MaxInputRunes = 0;                           // longest accepted message; 8000 when <= 0
  std::chrono::nanoseconds GenerationTimeout{0};   // deadline of a whole turn; 300 s when <= 0
  std::string Timezone;                            // zone of the prompt's date line
  int ContextWindow = 0;                           // manager's default window (131072 below 512)
  llm::Options Options;                            // used when OptionsFunc is unset or fails
  int MaxIterations = 0;                           // generations of the tool loop; 4 (<= 0), <= 8
  std::function<llm::Options()> OptionsFunc;       // current generation options
  std::function<std::pair<prompt::Overrides, prompt::Disabled>()> PromptEditsFunc;
  std::function<std::string()> ModelFunc;          // current default model
  std::function<std::string()> ConfirmFunc;        // current confirmation mode
  std::shared_ptr<Executor> Background;            // runs memory recall; BackgroundPool() if null
};

// One chat-turn request. RequestID becomes replyTo of every frame of the turn; it also names
// the stored user message, so a frame sent again with the same id stores the message once.
struct Input {
  std::string UserID;
  std::string ConversationID;
  std::string RequestID;
  protocol::TextMessagePayload Payload;
  // Names this turn to Cancel, apart from every other turn its caller has running or starts
  // later; 0 names none.
  std::uint64_t Turn = 0;
  // The client address group the message came from (an IPv6 client by its /64), which its
  // tool calls count under beside the user; empty when unknown.
  std::string AddressGroup{};
};

// The reason a turn is interrupted with when its conversation is deleted under it.
inline constexpr std::string_view kDeletedReason = "deleted";

// The session's frame sender; called from the turn's thread and from tool progress reports,
// which may come from other threads.
using Emit = std::function<void(protocol::Outbound)>;

// The tools and skills of a turn plus what recall found for it.
struct turnPlan {
  // Every tool the user may run, whatever the request offers of them: a call to any of them is
  // recognised, in the text too, and runs. Null when the user has none.
  SharedTools runnable;
  std::vector<RetrievedSkill> skills;  // at most 4, in the retriever's order
  std::vector<llm::ToolSpec> offered;  // the tools the request offers the model, most likely first
  std::vector<std::int64_t> toolWeights;  // ctxmgr::ToolWeight of each offered tool, in that order
  int toolTokens = 0;                  // their token estimate (ctxmgr::ToolTokenCost)
  std::vector<prompt::Passage> passages;
  std::vector<prompt::Remembered> memories;
  std::string userID;

  std::vector<prompt::Skill> promptSkills() const;
  // toolWeights, or the weights worked out when a plan was made without them.
  std::vector<std::int64_t> weights() const;
};

// A turn's stored history as the model is shown it, with the token estimates its fit to the
// context budget needs: nothing in it waits for the turn's recall.
struct preparedHistory {
  std::vector<llm::Message> messages;  // the first is the system prompt's place
  std::vector<int> costs;              // the estimate of each message; -1 for the first
};

// A turn's system prompt, its sections rendered once, so that a fit can leave out recalled
// context and tools without anything rendered again (the date line included) but the sections
// that name tools, which name only the tools a request offers.
struct systemPrompt {
  struct section {
    std::string name;
    std::string text;  // trimmed; sections that render empty are not kept
    // Set for a section that names tools: rendered again for the tools a request offers.
    prompt::RenderFunc render;
  };
  std::vector<section> sections;
  std::vector<prompt::Remembered> memories;  // most relevant first
  std::vector<prompt::Passage> passages;     // most relevant first
  std::vector<std::string> offered;  // names of the tools the request offers, most relevant first
  // Whether the turn offers tools at all; the parts about tools go only with a request that
  // still offers one after the fit.
  bool offersTools = false;
  prompt::Context at;      // what the sections are rendered with

  // Recalled items, passages and memories taken in turn, the most relevant of each first.
  std::size_t recallItems() const { return memories.size() + passages.size(); }
  // The prompt with the recalled items marked in `recall` (in recallItems' order) beside the
  // first `kept` of the offered tools: the parts about tools go only with a tool, and no line
  // names a tool that is not offered.
  std::string Render(const std::vector<bool>& recall, std::size_t kept) const;
  std::string Whole() const {
    return Render(std::vector<bool>(recallItems(), true), offered.size());
  }
};

// A turn's request to the model: kept whole, so that every generation of the turn is fitted
// afresh to the window the request is sent with, and as fitted for the first generation.
struct turnRequest {
  ctxmgr::Turn whole;  // system prompt, history, the user's message; the tool loop adds to it
  std::vector<llm::Message> messages;  // the first generation's
  std::size_t tools = 0;               // offered tools the first generation keeps
  ctxmgr::FitReport report;
  ctxmgr::Refusal refused = ctxmgr::Refusal::None;  // why the request cannot be made
  int fixed = 0;            // what no cut takes away (ctxmgr::TurnFit::Fixed)
  llm::Options fitOptions;  // the options with the window the requests are sent with
};

// The user's message does not fit the window its request is sent with, even alone.
inline const Error ErrTooLongForWindow = errors::New("agent: mesaj bağlam penceresine sığmıyor");
// The assistant's instructions (the prompt's fixed parts and the user's profiles) leave no room
// for a message in the window.
inline const Error ErrInstructionsTooLong =
    errors::New("agent: asistan talimatları bağlam penceresine sığmıyor");
// The results of the tools the model just called do not fit the window, even shortened.
inline const Error ErrResultTooLong =
    errors::New("agent: araç sonucu bağlam penceresine sığmıyor");
// The error a refused fit ends its turn with; none when the request can be made.
Error refusalError(ctxmgr::Refusal r);

class Agent {
 public:
  Agent(std::shared_ptr<conversation::Service> svc, std::shared_ptr<llm::Provider> provider,
        std::optional<prompt::Builder> builder, std::shared_ptr<event::Bus> bus,
        std::shared_ptr<log::Logger> logger, Config cfg);
  // Closes the agent when nobody did, waiting for its turns and learning threads.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Warns in the log when the instructions every turn carries (the prompt's fixed parts with
  // the current edits, alone and beside each of the profiles) leave no room for a message in
  // the window a turn is sent with; `cause` names what was saved.
  void WarnIfNoRoom(std::string_view cause, const std::vector<prompt::UserProfile>& profiles);

  // Ports; set by start-up after New and before the first turn (not synchronised).
  void SetTools(std::shared_ptr<ToolRunner> runner, std::shared_ptr<ToolCatalog> catalog);
  void SetSkills(std::shared_ptr<SkillRetriever> skills);
  void SetKnowledge(std::shared_ptr<KnowledgeRetriever> knowledge);
  void SetMemory(std::shared_ptr<MemoryRecaller> recaller, std::shared_ptr<MemoryLearner> learner);
  void SetPersonas(std::shared_ptr<PersonaSource> personas);

  // Runs one chat turn. Every outcome reaches the client as frames; `ctx` is the session's and
  // its end means the client went away.
  void HandleText(const Context& ctx, const Emit& emit, Input in);

  // Stops the turn running in the conversation when it was started by this user and, when turn
  // is not 0, is the turn it names (Input::Turn): a turn chosen to stop that has ended meanwhile
  // never takes a later one of the conversation with it. False when there is none (or it is
  // another user's). The first reason given is kept.
  bool Cancel(std::string_view user_id, std::string_view conversation_id, std::string reason,
              std::uint64_t turn = 0);

  // Stops the user's turn running in a conversation that was deleted: it streams nothing
  // further, ends as interrupted (reason "deleted", unless one was given before), stores no reply
  // and tells its client that the conversation is gone. False when the user has no turn there.
  bool ConversationDeleted(std::string_view user_id, std::string_view conversation_id);

  // Refuses new turns, cancels running ones with reason "shutdown" and waits for them and for
  // learning threads; returns ctx's error when ctx ends first.
  Error Close(const Context& ctx);

  // Settles the user's answer to a held confirmation form ("tool.confirm.answer") and returns
  // what "tool.confirm.resolved" carries. The form is found only when it was shown to this user
  // in this conversation; an unknown, already settled, stale or foreign one gets the expired
  // reply and nothing runs. A confirmed answer runs the held call once, under ctx, with the
  // user's edited values and "confirmed" true; the outcome is also written on the stored record.
  // address_group: the client address group the answer came from, which the call counts under.
  protocol::ToolConfirmResolvedPayload ResolveConfirm(
      const Context& ctx, const std::string& conversation_id, const std::string& user_id,
      const protocol::ToolConfirmAnswerPayload& answer, const std::string& address_group = {});

  // The behaviour profiles of the user for the prompt.
  std::vector<prompt::UserProfile> PersonaProfiles(const Context& ctx, const std::string& user_id);

  const Config& config() const { return cfg_; }

 private:
  friend struct AgentInternals;  // for tests of the turn's inner steps

  struct run {
    CancelFunc cancel;
    std::string reason;
    Emit emit;
    std::string userID;
    std::uint64_t serial = 0;  // tells this run from a later one of the same conversation
    std::uint64_t turn = 0;    // Input::Turn
    // Its conversation was deleted; read by the turn's thread for every piece it streams.
    std::shared_ptr<std::atomic<bool>> gone;
  };

  // Counts active runs and learning threads; Close waits for it to reach zero.
  struct waitGroup {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    void Add() {
      std::lock_guard lock(mu);
      ++count;
    }
    void Done() {
      std::lock_guard lock(mu);
      if (--count == 0) cv.notify_all();
    }
  };

  // Takes the conversation's run slot; nullopt when closed or already running. `vacate` frees
  // the slot alone (the run stays counted for Close); `release` cancels the run's context,
  // frees the slot if still held and counts the run off. Both are for the turn's own thread.
  struct begun {
    Context ctx;
    std::function<void()> vacate;
    std::function<void()> release;
    std::shared_ptr<const std::atomic<bool>> gone;  // the run's conversation was deleted
  };
  std::optional<begun> begin(const Context& ctx, const Input& in, const Emit& emit);
  Emit emitFor(const std::string& conversation_id);
  std::string takeReason(const std::string& conversation_id);
  void publish(const Context& ctx, const event::Type& type, const Input& in,
               nlohmann::json data = nullptr);
  // Runs one store step, trying again for a short time while the store fails, with `warning`
  // logged before each new attempt. A step is repeated with the same record, which the store
  // keeps once even when an earlier attempt landed. When no attempt succeeded and the store
  // did not refuse them all (their failures leave it in doubt whether one landed), `settle` reads
  // the record back by its id, again and again while the read fails or finds nothing of a try
  // that may still land (storage::MayLand), for the store's time: found, the step counts as
  // done, since only acknowledgements were lost; not found and no try can land any more, the
  // last attempt's error; else that error as of unknown outcome (storage::ErrOutcomeUnknown).
  Error storeWithRetry(const Context& ctx, const Input& in, std::string_view warning,
                       const std::function<Error(const Context&)>& step,
                       const std::function<Result<bool>(const Context&)>& settle);
  // How the tries of a store step ended.
  struct storeTries {
    Error last;      // the last try's error; none when a try succeeded
    Error mayLand;   // the first error of a try that may still land (storage::MayLand), if any
    bool inDoubt = false;  // a try failed without the store refusing it (storage::ErrUnavailable)
  };
  // The tries of storeWithRetry.
  storeTries retryStore(const Context& ctx, const Input& in, std::string_view warning,
                        const std::function<Error(const Context&)>& step);
  // Stores the user's message under message_id; its result as the last attempt gave it.
  conversation::UserMessageResult storeUserMessage(const Context& ctx, const Input& in,
                                                   const std::string& text,
                                                   const std::string& message_id);
  // The reply stored under reply_id for the turn's message, read from the history that ends with
  // the message (or from the store, for a message older than the history reaches); nothing when
  // the message has no frame id, has no reply stored, or the store cannot tell.
  std::optional<conversation::Message> earlierReply(
      const Context& ctx, const Input& in, const std::vector<conversation::Message>& history,
      std::string_view message_id, std::string_view reply_id);
  // Stores the turn's reply (and settles the forms answered before it existed).
  Error storeReply(const Context& ctx, const Input& in, const conversation::AssistantInput& msg);
  // Sends a frame to the client of the conversation's active run; dropped when none.
  void send(std::string_view type, nlohmann::ordered_json payload, const Input& in);

  // Planning and prompt.
  turnPlan plan(const Context& ctx, const std::string& user_id, const std::string& text);
  systemPrompt systemPromptFor(const Context& ctx, const std::string& user_id, bool tools_on,
                               const turnPlan& p);
  systemPrompt systemPromptWith(std::vector<prompt::UserProfile> profiles, bool tools_on,
                                const turnPlan& p);
  turnRequest buildMessages(preparedHistory history, const llm::Options& opts, bool tools_on,
                            const turnPlan& p);
  // The options a request is fitted with: when they name no window, the one the backend puts
  // in the request (its configured maximum context) where that is below the default window.
  llm::Options fitOptions(const llm::Options& opts) const;
  preparedHistory prepareHistory(std::vector<conversation::Message> history) const;

  // Recall and learning.
  std::vector<prompt::Passage> retrieveKnowledge(const Context& ctx, const std::string& user_id,
                                                 const std::string& text);
  PendingRecall recallMemoriesAsync(const Context& ctx, const std::string& user_id,
                                    const std::string& text);
  void learn(const Input& in, const std::string& text, const std::string& model,
             const llm::Options& opts);

  // Generation and the tool-call loop.
  llm::Options llmOptions();
  std::string resolveModel(const std::string& requested);
  bool toolsEnabled(const std::string& user_id);
  Error generate(const Context& ctx, runState& st, const turnPlan& p,
                 const llm::DeltaFunc& delta, const Input& in, turnRequest req,
                 const llm::Options& opts, llm::Result& out);
  // Writes the warning of a tool list cut to the window of the first generation.
  void logToolCut(const turnRequest& req, const turnPlan& p);
  // The tool a call of the model runs, found once for the call: every rule keyed on a tool
  // (the "confirmed" rule, coercion, forms, the repeat cache, frames, records, events and log
  // lines) and the runner itself go by the tool's own name, however the model spelled it.
  struct calledTool {
    std::string name;  // the tool's own name; the name as written when no tool has it
    const nlohmann::json* schema = nullptr;  // its input schema; null when the user lacks it
    Error failed;  // the tool could not be looked up: the call fails with this and runs nothing
  };
  // A name written exactly as one of the user's tools is that tool, with no look-up; any other
  // spelling is asked of the runner.
  calledTool toolOf(const Context& ctx, const OfferedTools& runnable, const std::string& written);
  // Runs one call of the model; its arguments are coerced to the tool's input schema.
  void runToolCall(const Context& ctx, runState& st, std::vector<llm::Message>& messages,
                   const Input& in, const calledTool& tool, const nlohmann::json& args);
  Result<ToolResult> runTool(const Context& ctx, const std::string& name,
                             const nlohmann::json& args, const ProgressFunc& progress,
                             const Input& in);

  // Exchange-rate prefetch.
  void prefetch(const Context& ctx, runState& st, const std::vector<llm::ToolSpec>& tools,
                const std::string& text, const Input& in, std::vector<llm::Message>& messages);
  void prefetchOne(const Context& ctx, runState& st, std::vector<llm::Message>& messages,
                   const std::string& tool, const Input& in, const nlohmann::json& args);

  // Confirmation forms.
  std::string confirmPolicy();
  // A form held for the user, with the record the reply message keeps of it. The record is
  // made before the form is sent, since an answer may take the form from the table at once.
  struct held {
    std::string confirmID;
    bool ok = false;
    conversation::ToolConfirm record;
  };
  held handleConfirmForm(const std::string& call_id, const std::string& tool,
                         const ToolResult& result, const Input& in);
  void applyEarlyResolutions(const Context& ctx,
                             const std::vector<conversation::ToolConfirm>& records,
                             const Input& in);
  // How an answer was settled.
  struct settlement {
    std::string summary;
    bool confirmed = false;
    std::string action;
    std::map<std::string, std::string> values;
    bool expired = false;
    bool taken = false;  // a form held for this user and conversation was removed by the answer
  };
  settlement resolveConfirm(const Context& ctx, const std::string& conversation_id,
                            const std::string& user_id, const std::string& address_group,
                            const std::string& confirm_id, bool confirmed,
                            const std::map<std::string, std::string>& values, bool cancelled);
  void persistResolution(const std::string& conversation_id, const std::string& user_id,
                         const std::string& confirm_id, const settlement& s);

  std::shared_ptr<conversation::Service> svc_;
  std::shared_ptr<llm::Provider> llm_;
  prompt::Builder prompt_;
  ctxmgr::Manager ctxm_;
  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<log::Logger> log_;
  Config cfg_;

  std::shared_ptr<ToolRunner> runner_;
  std::shared_ptr<ToolCatalog> catalog_;
  std::shared_ptr<KnowledgeRetriever> knowledge_;
  std::shared_ptr<SkillRetriever> skills_;
  std::shared_ptr<MemoryRecaller> memory_;
  std::shared_ptr<MemoryLearner> learner_;
  std::shared_ptr<PersonaSource> personas_;

  // The date line of the prompt reads this clock; tests pin it.
  std::shared_ptr<const timefmt::Clock> clock_ = std::make_shared<timefmt::SystemClock>();

  Context bg_;
  CancelFunc bg_cancel_;

  PendingConfirm confirm_;

  std::mutex mu_;  // guards closed_, active_, serial_ and every run's reason
  bool closed_ = false;
  std::map<std::string, run, std::less<>> active_;
  std::uint64_t serial_ = 0;  // the last run's serial
  std::shared_ptr<waitGroup> wg_ = std::make_shared<waitGroup>();
};

// Creates the agent: applies the Config defaults, uses prompt::Default() when no builder is
// given and the process logger when none is given. All ports start absent.
std::shared_ptr<Agent> New(std::shared_ptr<conversation::Service> svc,
                           std::shared_ptr<llm::Provider> provider,
                           std::optional<prompt::Builder> builder,
                           std::shared_ptr<event::Bus> bus, std::shared_ptr<log::Logger> logger,
                           Config cfg);

// Has the service's deletes stop the agent's turn in the deleted conversation (Agent::
// ConversationDeleted). The agent is held weakly: it holds the service.
void StopTurnsOnDelete(conversation::Service& svc, const std::shared_ptr<Agent>& agent);

// Walks the retriever's skills in order and keeps at most 4 that score at least 0.35 and do not
// repeat the tool of one already kept.
std::vector<RetrievedSkill> selectSkills(const std::vector<RetrievedSkill>& skills);

// The distinct non-empty tools of the skills, in order.
std::vector<std::string> toolsOfSkills(const std::vector<RetrievedSkill>& skills);

}  // namespace kuvo::agent
