/*
 * Turns a tool list, in its order, into a shared read-only list holding each tool's folded text,
 * token weight, priority and encoded schema, so that ranking and fitting reuse them.
 */
#include "internal/agent/offered_tools.hpp"

#include "internal/agent/toolrank.hpp"
#include "internal/ctxmgr/ctxmgr.hpp"
#include "pkg/json/json.hpp"
#include "pkg/text/text.hpp"

namespace kuvo::agent {

SharedTools PrepareTools(std::vector<llm::ToolSpec> tools) {
  auto out = std::make_shared<OfferedTools>();
  out->reserve(tools.size());
  for (llm::ToolSpec& t : tools) {
    OfferedTool o;
    o.folded = text::FoldTR(t.Name + " " + t.Description);
    o.weight = ctxmgr::ToolWeight(t);
    o.priority = priorityOf(t.Name);
    // Every generation of every turn offering the list sends these bytes.
    t.EncodedSchema = std::make_shared<const std::string>(json::Encode(t.InputSchema));
    // Moved last, because the steps above still read t.
    o.spec = std::move(t);
    out->push_back(std::move(o));
  }
  return out;
}

}  // namespace kuvo::agent
