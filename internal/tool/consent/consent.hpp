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
// form showed it would act on. A seal is an object of digests of what was shown (the business
// delete's: the collection, the record's id, a SHA-256 of the record and, for a project, of the
// records its deletion takes), so the answering call can act on exactly that or refuse.
//
// A seal proves nothing by itself: anyone who can write one can point a consent anywhere. Its
// safety rests on the executor alone handing it: the executor takes the seal out of the output
// before any caller reads it, and hands it back to the tool only with the call that answers that
// form, in the tool's configuration under the same key, dropping any that a stored
// configuration holds. Neither the model, a REST caller nor a workflow can write it.
inline constexpr std::string_view kSealKey = "seal";

}  // namespace kuvo::tool::consent
