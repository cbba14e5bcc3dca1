#include "internal/skill/service.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::skill {
namespace {

// An argument is missing when absent, null or the empty string; blanks, 0 and false count.
bool missing(const nlohmann::json& args, const std::string& name) {
  if (!args.is_object()) return true;
  auto it = args.find(name);
  return it == args.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

std::vector<FieldError> validateArguments(const Skill& s, const nlohmann::json& args) {
  std::vector<FieldError> errs;
  for (std::size_t i = 0; i < s.Parameters.size(); ++i) {
    const Parameter& p = s.Parameters[i];
    if (p.Required && missing(args, p.Name)) {
      errs.push_back({"parameters[" + std::to_string(i) + "]", unicode::Quote(p.Name) + " zorunlu"});
    }
  }
  return errs;
}

}  // namespace

Result<ExecutionResult> Service::ExecuteSkill(const Context& ctx, const std::string& id,
                                              const nlohmann::json& args,
                                              const std::string& user_id,
                                              const std::string& address_group) {
  auto s = repo_->Get(ctx, id);
  if (!s) return Fail(s.error());
  if (s->Status != kActive) return Fail(ErrNotRunnable);
  auto unsupported = [](std::string_view detail) {
    return errors::WithCause(ErrUnsupportedExecutor.Message() + ": " + std::string(detail),
                             ErrUnsupportedExecutor);
  };
  if (s->ExecutorType != kExecTool) return Fail(unsupported(s->ExecutorType));
  const std::string tool = s->ToolName();
  if (tool.empty()) return Fail(unsupported("executorConfig.tool boş"));
  const ports p = attached();
  if (p.checker && !p.checker->HasTool(ctx, tool)) return Fail(ErrNotFound);
  if (!p.executor) return Fail(ErrToolSystemMissing);
  if (auto errs = validateArguments(*s, args); !errs.empty()) return Fail(Invalid(std::move(errs)));

  // The caller's own policy applies to the tool, not the default one: a skill must not let
  // anybody do what they could not do by calling the tool directly.
  auto ran = p.executor->ExecuteTool(ctx, tool, args, user_id, address_group);
  if (!ran) {
    publish(event::kSkillExecuteFailed, *s, tool);
    return Fail(ran.error());
  }
  ExecutionResult out;
  out.SkillID = s->ID;
  out.SkillName = s->Name;
  out.Tool = tool;
  out.Output = std::move(ran->Output);
  out.DurationMs = ran->DurationMs;
  out.At = now();
  publish(event::kSkillExecuted, *s, tool);
  return out;
}

}  // namespace kuvo::skill
