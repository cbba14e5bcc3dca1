#pragma once

// The tools a catalogue offers one user, prepared for the turns that offer them: ranking the
// list and pricing it against the context window then need no folding, encoding or copying of
// the tools themselves, and each schema goes to the model as it was encoded here. A catalogue
// that can tell when its list changes keeps the prepared list and lets every turn share it
// until then.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/llm/llm.hpp"

namespace kuvo::agent {

// One offered tool with what a turn needs of it worked out once.
struct OfferedTool {
  llm::ToolSpec spec;
  std::string folded;       // the name, a blank and the description, folded (text overlap)
  std::int64_t weight = 0;  // its share of the list's token estimate (ctxmgr::ToolWeight)
  int priority = 0;         // its sort rank (priorityOf)
};

// In the catalogue's order.
using OfferedTools = std::vector<OfferedTool>;

// Never changed once made, so turns on any thread may share it.
using SharedTools = std::shared_ptr<const OfferedTools>;

// The list prepared, in the given order.
SharedTools PrepareTools(std::vector<llm::ToolSpec> tools);

}  // namespace kuvo::agent
