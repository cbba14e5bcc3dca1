#pragma once

// Keeps a chat turn's prompt inside the model's context window without a tokenizer: token
// estimates from character classes, a budget after the answer's reserve, a safety margin and
// the offered tools, and a cut of the history from its oldest end.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/llm/llm.hpp"

namespace kuvo::ctxmgr {

// Estimated token count of a text; must be safe for concurrent use.
using Estimator = std::function<int(std::string_view)>;

struct Config {
  int DefaultWindow = 0;   // tokens when a request sets no context size; below 512: 131072
  int DefaultReserve = 0;  // room for the answer when a request sets no maximum; unset: 1024
  ctxmgr::Estimator Estimator = nullptr;  // unset: EstimateTokens
};

// What a fit did, in this order.
struct FitReport {
  int Dropped = 0;          // history messages left out
  bool Clipped = false;     // the newest message was shortened
  int EstimatedTokens = 0;  // estimate of the returned messages
  int Budget = 0;           // tokens allowed for the messages
  int Window = 0;           // the window the budget was taken from
  int ToolTokens = 0;       // estimate of the tool definitions sent to the model
};

// 2 points per character below U+0080, 3 up to U+2E7F, 6 above (an invalid byte counts as
// U+FFFD); six points make a token, rounded up.
int EstimateTokens(std::string_view text);

// Estimate of the tools as offered: name, description and compact schema of each.
int ToolTokenCost(const std::vector<llm::ToolSpec>& tools);

// One tool's share of ToolTokenCost. The estimate of any list is TokensOfWeight of the sum of
// its tools' weights, so a list whose weights were worked out once can be priced in any
// selection and order without encoding a schema again.
std::int64_t ToolWeight(const llm::ToolSpec& tool);
int TokensOfWeight(std::int64_t weight);

// Sum over the messages of EstimateTokens(content) + 4.
int TotalCost(const std::vector<llm::Message>& messages);

// What a request sent with a window (tokens) may carry. The window is taken as it is sent: below
// 512 too, so that what is fitted never exceeds the num_ctx the model is given.
struct Room {
  int Window = 0;
  int Budget = 0;  // messages and tools: the window less the answer's reserve and a margin
  // The most a request may carry when what cannot be cut (the system prompt and the user's
  // message) does not fit Budget: three quarters of the reserve are lent to it.
  int Limit = 0;
};
// max_tokens: the answer's reserve when above 0, else default_reserve; at most half the window.
Room RoomFor(int window, int max_tokens, int default_reserve = 1024);

// The least room a message must have beside the instructions for a request to be worth making:
// instructions that leave less leave no room for a message.
inline constexpr int kMessageRoom = 64;

// One generation of a turn's additions: the model's text, its tool calls and their results,
// which go or stay together.
struct Generation {
  std::size_t Begin = 0;  // index in Turn::Messages of its first message
  std::string Calls;      // the tools it called, named for the model when it is left out
};

// One request of a chat turn, to be fitted afresh for each generation: messages[0, System) are
// the leading system messages, [System, Current) the stored history, messages[Current] the
// user's message, and what follows it the turn's own additions (tool calls and their results),
// oldest first. Costs[i], where there and not negative, is the estimate of messages[i]'s content.
struct Turn {
  std::vector<llm::Message> Messages;
  std::vector<int> Costs;
  std::size_t System = 0;
  std::size_t Current = 0;
  // The additions by generation, oldest first, each running to the next one's Begin. Without
  // them every addition counts as a generation of its own.
  std::vector<Generation> Generations;
  // Optional context in the system prompt (recalled memories and passages): how many items,
  // most relevant first, and the last leading system message as it is sent with the items
  // marked in `recall` (Recall marks, in that order) beside the first `tools` offered tools:
  // what the prompt says depends on both. Where set, every request is priced and sent with it.
  // Unset: the system messages go as they stand and are what cannot be cut.
  std::size_t Recall = 0;
  std::function<std::string(const std::vector<bool>& recall, std::size_t tools)> SystemPrompt;
};

// Why a turn's request cannot be made.
enum class Refusal {
  None,
  Message,       // the user's message does not fit beside the instructions
  Instructions,  // the instructions alone leave no room for a message
  Result,        // the newest tool results do not fit even shortened
};

// A fitted request. Report.Dropped counts the history left out and Report.Clipped says the
// newest generation was shortened; Report.ToolTokens is the estimate of the tools kept.
struct TurnFit {
  std::vector<llm::Message> Messages;
  std::size_t Tools = 0;        // tools kept, from the head of the offered list
  std::size_t Generations = 0;  // generations of the additions left out
  FitReport Report;
  Refusal Refused = Refusal::None;
  int Fixed = 0;  // what cannot be cut: the instructions without optional context, and the message
  int Limit = 0;  // the most the request could carry (Room::Limit)
};

// Fits message lists to the budget. Holds no changing state, so it may be shared freely.
class Manager {
 public:
  explicit Manager(Config cfg) : cfg_(std::move(cfg)) {}

  // The leading system messages and the newest message always stay (the newest one clipped
  // to its head and tail if need be); older history goes from the oldest end and the model
  // is told how many messages were left out. The input is not changed.
  std::pair<std::vector<llm::Message>, FitReport> FitWithTools(
      const std::vector<llm::Message>& messages, const std::vector<llm::ToolSpec>& tools,
      const llm::Options& opts) const;
  // FitWithTools with the tools' estimate (ToolTokenCost) already worked out.
  std::pair<std::vector<llm::Message>, FitReport> FitWithToolTokens(
      const std::vector<llm::Message>& messages, int tool_tokens, const llm::Options& opts) const;
  // The same with estimates made beforehand: costs[i], where there and not negative, is
  // Estimate of messages[i]'s content. A chat turn works them out for its history while it
  // still waits for the rest of its prompt.
  std::pair<std::vector<llm::Message>, FitReport> FitWithToolTokens(
      const std::vector<llm::Message>& messages, int tool_tokens, const llm::Options& opts,
      std::span<const int> costs) const;
  // Fits a turn's request, every generation of it, to the window it is sent with
  // (opts.ContextSize above 0; the tools' estimate counts against it) or, with no window given,
  // to the default window, where the tools are offered whole beside the messages. tool_weights
  // are the ToolWeight of the offered tools, most relevant first. What fits is sent as it is.
  // Otherwise it is cut in this order: the tool list down to four, the history from its oldest
  // end (the model told by a note), the older generations of the turn (named in a note), the
  // tool list down to none, and the optional context, least relevant first. When what cannot be
  // cut still exceeds the budget, it may take three quarters of the answer's reserve; when even
  // that is not enough, the request is refused, never sent without the user's message. Then the
  // newest generation is shortened to the room left (refused when too little is left), and what
  // still fits is given back, the last cut first: each optional item that fits, most relevant
  // first, past any that does not.
  TurnFit FitTurn(const Turn& turn, std::span<const std::int64_t> tool_weights,
                  const llm::Options& opts) const;
  // The room, in tokens, that a request sent with opts leaves for the user's message beside
  // instructions estimated at instruction_tokens (their message framing included), with no
  // tool, recalled context or history: what no cut can make larger. Below kMessageRoom, the
  // instructions leave no room for a message.
  int MessageRoom(int instruction_tokens, const llm::Options& opts) const;
  // This manager's token estimate of a text.
  int Estimate(std::string_view text) const { return cost(text); }

  const Config& config() const { return cfg_; }

 private:
  class turnCut;
  // The room of a turn's request: the window it is sent with, or the default window with the
  // tools (all_tools) offered beside the messages.
  Room roomFor(const llm::Options& opts, int all_tools) const;
  int cost(std::string_view text) const { return cfg_.Estimator(text); }
  std::string clip(std::string_view text, int limit) const;

  Config cfg_;
};

// A manager with the defaults filled in.
Manager New(Config cfg);

}  // namespace kuvo::ctxmgr
