#pragma once

// Per-turn state of the tool-call loop and the texts the loop adds to the model's conversation.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/ports.hpp"
#include "internal/conversation/conversation.hpp"

namespace kuvo::agent {

// At most this many tool runs and confirmation records are kept on a reply message.
inline constexpr std::size_t kMaxRecords = 16;
// Tool output goes back to the model cut to this many bytes of JSON.
inline constexpr std::size_t kModelResultLimit = 4000;
// Inputs and outputs stored on a tool-run record are previewed above this size.
inline constexpr std::size_t kPreviewLimit = 2000;

// What an earlier identical call of the turn came to: its result, and its error when it failed.
struct cachedCall {
  ToolResult result;
  std::optional<std::string> error;
};

struct runState {
  std::vector<conversation::ToolRun> runs;
  std::map<std::string, cachedCall> cache;
  std::vector<conversation::ToolConfirm> confirms;

  void add(conversation::ToolRun r);
  void addConfirm(conversation::ToolConfirm c);
  // Remembers the outcome of a call that ran, failed ones included, so that a repeat of it is
  // answered with the same outcome rather than run again.
  void remember(std::string_view tool, const nlohmann::json& args, ToolResult result,
                std::optional<std::string> error = std::nullopt);
  const cachedCall* duplicate(std::string_view tool, const nlohmann::json& args) const;
};

// "→ name(args)"; "{}" when the arguments have no JSON form or encode to nothing.
std::string toolCallText(std::string_view tool, const nlohmann::json& args);
// "[name tool sonucu] json", the JSON cut after 4000 bytes; the unreadable-output text when
// the output has no JSON form.
std::string toolResultText(std::string_view tool, const nlohmann::json& output);
// "[name tool HATASI] error. ..."
std::string toolErrorText(std::string_view tool, std::string_view error);
// The note for a repeated call answered from the turn's results.
std::string repeatedCallText(std::string_view tool, const cachedCall& earlier);
// The iteration-limit note.
std::string iterationLimitNote(int limit);

// The text cut to `limit` bytes (backed off to a character boundary) plus "...(kısaltıldı)".
std::string cutForModel(std::string text);

// Whether the form must be shown to the user under the confirmation mode.
bool confirmRequired(std::string_view mode, const nlohmann::json& form,
                     const std::vector<std::string>& missing);
// The text items of the form's "missingFields".
std::vector<std::string> missingFieldsOf(const nlohmann::json& form);
// What the model is told about a form it has to wait for.
std::string confirmHint(const nlohmann::json& output);
std::string pendingFormText(std::string_view tool, const nlohmann::json& output);

}  // namespace kuvo::agent
