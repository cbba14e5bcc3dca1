// What the model is offered and told in a turn: the tools and skills of the plan, the system
// prompt with this turn's sections, and the history fitted to the context budget.

#include <chrono>

#include "internal/agent/agent.hpp"
#include "internal/agent/toolrank.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

constexpr int kSkillsAsked = 8;
constexpr std::size_t kSkillsKept = 4;
constexpr double kMinSkillScore = 0.35;

std::vector<std::string> namesOf(const std::vector<const OfferedTool*>& tools) {
  std::vector<std::string> out;
  out.reserve(tools.size());
  for (const OfferedTool* t : tools) out.push_back(t->spec.Name);
  return out;
}

}  // namespace

std::vector<prompt::Skill> turnPlan::promptSkills() const {
  std::vector<prompt::Skill> out;
  out.reserve(skills.size());
  for (const auto& s : skills) out.push_back({s.Name, s.Description, s.Tool, s.Score});
  return out;
}

std::vector<RetrievedSkill> selectSkills(const std::vector<RetrievedSkill>& skills) {
  std::vector<RetrievedSkill> out;
  for (const auto& s : skills) {
    if (out.size() >= kSkillsKept) break;
    if (s.Score < kMinSkillScore) continue;
    bool repeats_tool = false;
    if (!s.Tool.empty()) {
      for (const auto& have : out) repeats_tool = repeats_tool || have.Tool == s.Tool;
    }
    if (!repeats_tool) out.push_back(s);
  }
  return out;
}

std::vector<std::string> toolsOfSkills(const std::vector<RetrievedSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) {
    if (s.Tool.empty()) continue;
    if (std::find(out.begin(), out.end(), s.Tool) == out.end()) out.push_back(s.Tool);
  }
  return out;
}

turnPlan Agent::plan(const Context& ctx, const std::string& user_id, const std::string& text) {
  turnPlan p;
  p.userID = user_id;
  if (!runner_ || !catalog_ || !llm::SupportsToolCalling(llm_.get())) return p;
  const SharedTools offered = catalog_->Offered(ctx, user_id);
  if (!offered || offered->empty()) return p;

  std::vector<RetrievedSkill> skills;
  if (skills_ && !unicode::TrimSpace(text).empty()) {
    skills = selectSkills(skills_->TopSkills(ctx, text, kSkillsAsked));
  }
  const std::vector<const OfferedTool*> picked =
      rankTools(*offered, text, toolsOfSkills(skills));
  if (picked.size() != offered->size()) {
    std::vector<std::string> skill_names;
    for (const auto& s : skills) skill_names.push_back(s.Name);
    log_->Info("tool listesi seçildi", {{"skilller", std::move(skill_names)},
                                        {"onceden", static_cast<std::int64_t>(offered->size())},
                                        {"sonra", static_cast<std::int64_t>(picked.size())},
                                        {"tools", namesOf(picked)}});
  }
  p.skills = std::move(skills);
  std::int64_t weight = 0;
  p.tools.reserve(picked.size());
  p.toolWeights.reserve(picked.size());
  for (const OfferedTool* t : picked) {
    p.tools.push_back(t->spec);
    p.toolWeights.push_back(t->weight);
    weight += t->weight;
  }
  p.toolTokens = p.tools.empty() ? 0 : ctxmgr::TokensOfWeight(weight);
  return p;
}

std::string Agent::systemPromptFor(const Context& ctx, const std::string& user_id, bool tools_on,
                                   const turnPlan& p) {
  prompt::Builder b = prompt_;
  prompt::Overrides overrides;
  prompt::Disabled disabled;
  if (cfg_.PromptEditsFunc) {
    try {
      std::tie(overrides, disabled) = cfg_.PromptEditsFunc();
    } catch (...) {
      // Settings that cannot be read leave the prompt unedited.
      overrides.clear();
      disabled.clear();
    }
  }
  if (!overrides.empty() || !disabled.empty()) b = prompt::Base(overrides, disabled);

  auto addOptional = [&](std::string_view name) {
    if (auto part = prompt::OptPart(name, overrides, disabled, true)) {
      b = b.With(part->Name, part->Render);
    }
  };
  if (tools_on) {
    addOptional("tool-usage");
    addOptional("no-fabrication");
    if (!p.skills.empty()) b = b.With("skills", prompt::SkillSelector(p.promptSkills()));
  }
  if (memory_ || learner_) addOptional("memory");
  if (!p.memories.empty()) b = b.With("memories", prompt::Memories(p.memories));
  if (!p.passages.empty()) b = b.With("knowledge", prompt::Knowledge(p.passages));
  if (auto profiles = PersonaProfiles(ctx, user_id); !profiles.empty()) {
    b = b.With("user-profiles", prompt::Personas(std::move(profiles)));
  }
  return b.Build(prompt::Context{clock_->Now(), cfg_.Timezone, ""});
}

preparedHistory Agent::prepareHistory(std::vector<conversation::Message> history) const {
  preparedHistory out;
  out.messages.reserve(history.size() + 1);
  out.costs.reserve(history.size() + 1);
  out.messages.push_back({"system", ""});
  out.costs.push_back(-1);
  for (auto& m : history) {
    if (unicode::TrimSpace(m.Content).empty()) continue;
    if (m.Role == conversation::kRoleAssistant && m.Status == conversation::kStatusError) continue;
    out.costs.push_back(ctxm_.Estimate(m.Content));
    out.messages.push_back({std::move(m.Role), std::move(m.Content)});
  }
  return out;
}

llm::Options Agent::fitOptions(const llm::Options& opts) const {
  llm::Options fit = opts;
  if (fit.ContextSize <= 0) {
    const int sent = llm_->ContextWindow(opts);
    if (sent > 0 && sent < ctxm_.config().DefaultWindow) fit.ContextSize = sent;
  }
  return fit;
}

std::vector<std::int64_t> turnPlan::weights() const {
  if (toolWeights.size() == tools.size()) return toolWeights;
  std::vector<std::int64_t> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back(ctxmgr::ToolWeight(t));
  return out;
}

turnRequest Agent::buildMessages(preparedHistory history, const llm::Options& opts,
                                 bool tools_on, const turnPlan& p) {
  std::string system = systemPromptFor(Context::Background(), p.userID, tools_on, p);
  if (system.empty()) {
    history.messages.erase(history.messages.begin());
    history.costs.erase(history.costs.begin());
  } else {
    history.messages.front().Content = std::move(system);
  }
  turnRequest req;
  req.fitOptions = fitOptions(opts);
  req.whole.System = history.messages.empty() || history.messages.front().Role != "system" ? 0 : 1;
  req.whole.Current = history.messages.empty() ? 0 : history.messages.size() - 1;
  req.whole.Messages = std::move(history.messages);
  req.whole.Costs = std::move(history.costs);
  if (req.fitOptions.ContextSize <= 0) {
    // The default window: the history is fitted as it always was, unless the user's message
    // would have to be clipped for it.
    auto [messages, report] = ctxm_.FitWithToolTokens(req.whole.Messages, p.toolTokens,
                                                      req.fitOptions, req.whole.Costs);
    if (!report.Clipped) {
      req.messages = std::move(messages);
      req.report = report;
      req.tools = p.tools.size();
      return req;
    }
  }
  ctxmgr::TurnFit fit = ctxm_.FitTurn(req.whole, p.weights(), req.fitOptions);
  req.messages = std::move(fit.Messages);
  req.tools = fit.Tools;
  req.report = fit.Report;
  req.tooLong = fit.TooLong;
  return req;
}

}  // namespace kuvo::agent
