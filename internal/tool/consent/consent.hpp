#pragma once

// How a person's consent reaches a tool that asked for it. The chat, the business tools, the
// tool framework and the workflow engine all read these names here, so that the rule "only a
// person confirms, and only what was shown" has one spelling.

#include <string_view>

namespace kuvo::tool::consent {

// The member of a tool's input by which a person agrees to what the tool asked to be confirmed
// (the JSON boolean true). Only a person confirms: in the chat the agent writes it when the
// person accepts a form (the model's own is taken out), and in a workflow run the owner writes
// it in the saved node (one that a value of the run brings is taken out before the tool runs).
inline constexpr std::string_view kConfirmedKey = "confirmed";

// The member of a confirmation form (the output's "confirm") under which a tool seals what the
// form showed it would act on. The executor takes the seal out of the output before any caller
// reads it, and hands it back to the tool only with the call that answers that form, in the
// tool's configuration under the same key. Neither the model, a REST caller nor a stored
// configuration can write it, so a call that carries a seal acts on what the person saw.
inline constexpr std::string_view kSealKey = "seal";

}  // namespace kuvo::tool::consent
