// Confirmation forms as far as the tool-call loop needs them today: the confirmation mode, and
// the hooks where held forms will be kept, recorded on the reply and settled. Until forms are
// held, a form that the mode wants shown reaches the model as an ordinary tool result, and no
// business action runs without its "confirmed" flag.

#include "internal/agent/agent.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {

std::string Agent::confirmPolicy() {
  if (!cfg_.ConfirmFunc) return "risky";
  std::string mode;
  try {
    mode = unicode::TrimSpace(cfg_.ConfirmFunc());
  } catch (...) {
    return "risky";
  }
  if (mode == "never" || mode == "risky" || mode == "always" || mode == "missing") return mode;
  return "risky";
}

Agent::held Agent::handleConfirmForm(const std::string& /*call_id*/, const std::string& /*tool*/,
                                     const nlohmann::json& /*output*/, const Input& /*in*/) {
  return {};
}

std::optional<conversation::ToolConfirm> Agent::pendingRecord(const std::string& /*confirm_id*/) {
  return std::nullopt;
}

void Agent::applyEarlyResolutions(const Context& /*ctx*/,
                                  const std::vector<conversation::ToolConfirm>& /*records*/,
                                  const Input& /*in*/) {}

}  // namespace kuvo::agent
