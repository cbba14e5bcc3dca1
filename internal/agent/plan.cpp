// What the model is offered and told in a turn: the tools and skills of the plan, the system
// prompt with this turn's sections, and the history fitted to the context budget.

#include <chrono>
#include <map>
#include <memory>

#include "internal/agent/agent.hpp"
#include "internal/agent/toolrank.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

// The sections a fit may leave out of the system prompt.
constexpr std::string_view kToolUsagePart = "tool-usage";
// Render recognises sections by these names, so systemPromptWith has to add them under the same
// constants or a fit could not leave them out.
constexpr std::string_view kNoFabricationPart = "no-fabrication";
constexpr std::string_view kSkillsPart = "skills";
constexpr std::string_view kMemoriesPart = "memories";
constexpr std::string_view kKnowledgePart = "knowledge";

// More skills are asked for than are kept, because selectSkills drops weak matches and skills that
// repeat a tool.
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

// Relies on the best-first order TopSkills promises: of two skills with one tool, the earlier
// stays. Scores 0.9 (tool A), 0.8 (tool A), 0.5 (no tool) and 0.3 give the first and third; a
// score of exactly 0.35 still passes.
std::vector<RetrievedSkill> selectSkills(const std::vector<RetrievedSkill>& skills) {
  std::vector<RetrievedSkill> out;
  for (const auto& s : skills) {
    if (out.size() >= kSkillsKept) break;
    if (s.Score < kMinSkillScore) continue;
    bool repeats_tool = false;
    // Skills that run no tool are not compared, so several of them can be kept side by side.
    if (!s.Tool.empty()) {
      for (const auto& have : out) repeats_tool = repeats_tool || have.Tool == s.Tool;
    }
    if (!repeats_tool) out.push_back(s);
  }
  return out;
}

// Names come out in the order of the skills, each once, for rankTools.
std::vector<std::string> toolsOfSkills(const std::vector<RetrievedSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) {
    if (s.Tool.empty()) continue;
    if (std::find(out.begin(), out.end(), s.Tool) == out.end()) out.push_back(s.Tool);
  }
  return out;
}

// Works out a turn's tools and skills. Each early return hands back a usable plan with fewer parts
// filled in: without a runner, a catalogue or tools it carries just the user, and without native
// tool calls it also carries the runnable list.
turnPlan Agent::plan(const Context& ctx, const std::string& user_id, const std::string& text) {
  turnPlan p;
  p.userID = user_id;
  if (!runner_ || !catalog_) return p;
  // Held until the end of the method, as the picked pointers point into this list.
  const SharedTools offered = catalog_->Offered(ctx, user_id);
  if (!offered || offered->empty()) return p;
  // Set before the backend check, so that generate can still recognise and run a call written as
  // text when the model is offered no tools.
  p.runnable = offered;
  // Only a backend with native tool calls is offered tools.
  if (!llm::SupportsToolCalling(llm_.get())) return p;

  std::vector<RetrievedSkill> skills;
  if (skills_ && !unicode::TrimSpace(text).empty()) {
    skills = selectSkills(skills_->TopSkills(ctx, text, kSkillsAsked));
  }
  const std::vector<const OfferedTool*> picked =
      rankTools(*offered, text, toolsOfSkills(skills));
  // Equal sizes mean nothing was cut, so a list that was merely reordered is not logged.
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
  p.offered.reserve(picked.size());
  p.toolWeights.reserve(picked.size());
  // Specs and weights are pushed in step and in ranked order. Generate cuts the list from the end,
  // so the tools ranked first survive a narrow window, and weight i must belong to tool i.
  for (const OfferedTool* t : picked) {
    p.offered.push_back(t->spec);
    p.toolWeights.push_back(t->weight);
    weight += t->weight;
  }
  p.toolTokens = p.offered.empty() ? 0 : ctxmgr::TokensOfWeight(weight);
  return p;
}

// Loading the profiles is kept apart from building the prompt, so that WarnIfNoRoom can build
// prompts for profiles it chooses itself.
systemPrompt Agent::systemPromptFor(const Context& ctx, const std::string& user_id,
                                     bool tools_on, const turnPlan& p) {
  return systemPromptWith(PersonaProfiles(ctx, user_id), tools_on, p);
}

// Collects the prompt as ordered sections rather than one text. Sections that depend on the
// offered tools keep their render function and the others are rendered here once, so Render can
// produce a shorter prompt for each fit without reading settings or profiles again.
systemPrompt Agent::systemPromptWith(std::vector<prompt::UserProfile> profiles, bool tools_on,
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
      // Both are cleared, so a failed read cannot leave half of the edits applied.
      disabled.clear();
    }
  }
  // The edits replace the prepared prompt with a freshly built base, so this must come before the
  // sections below are added to b.
  if (!overrides.empty() || !disabled.empty()) b = prompt::Base(overrides, disabled);

  // The sections that name tools are kept as renders, to name only the tools a request offers.
  std::map<std::string, prompt::RenderFunc, std::less<>> naming;
  auto addOptional = [&](std::string_view name) {
    if (auto part = prompt::OptPart(name, overrides, disabled, true)) {
      naming.emplace(part->Name, part->Render);
      b = b.With(part->Name, part->Render);
    }
  };
  // A turn that offers the model no tool tells it nothing about tools.
  const bool with_tools = tools_on && !p.offered.empty();
  if (with_tools) {
    addOptional(kToolUsagePart);
    addOptional(kNoFabricationPart);
    if (!p.skills.empty()) {
      prompt::RenderFunc skills = prompt::SkillSelector(p.promptSkills());
      naming.emplace(kSkillsPart, skills);
      b = b.With(std::string(kSkillsPart), std::move(skills));
    }
  }
  // Goes through addOptional, so it too is rendered with the tools a request offers, but Render
  // does not treat it as a tool section and keeps it when no tool is left.
  if (memory_ || learner_) addOptional("memory");
  if (!p.memories.empty()) b = b.With(std::string(kMemoriesPart), prompt::Memories(p.memories));
  if (!p.passages.empty()) b = b.With(std::string(kKnowledgePart), prompt::Knowledge(p.passages));
  if (!profiles.empty()) b = b.With("user-profiles", prompt::Personas(std::move(profiles)));
  systemPrompt out;
  out.offersTools = with_tools;
  out.memories = p.memories;
  out.passages = p.passages;
  out.offered.reserve(p.offered.size());
  for (const llm::ToolSpec& t : p.offered) out.offered.push_back(t.Name);
  // One time is fixed here, so repeated renders for the same turn show the same clock.
  out.at = prompt::Context{clock_->Now(), cfg_.Timezone, ""};
  for (const prompt::Part& part : b.Parts()) {
    if (!part.Render) continue;
    // Looked up before rendering, so a tool section is stored with empty text and its function, in
    // its usual place among the parts.
    auto named = naming.find(part.Name);
    if (named != naming.end()) {
      out.sections.push_back({part.Name, "", named->second});
      continue;
    }
    std::string text = unicode::TrimSpace(part.Render(out.at));
    if (!text.empty()) out.sections.push_back({part.Name, std::move(text), nullptr});
  }
  return out;
}

// Builds the prompt for one fit: recall[i] tells whether recalled item i stays, and kept is how
// many tools, counted from the front, the request offers.
std::string systemPrompt::Render(const std::vector<bool>& recall, std::size_t kept) const {
  // Passages and memories are taken in turn, so that both kinds keep their best items longest.
  std::vector<prompt::Passage> kept_passages;
  std::vector<prompt::Remembered> kept_memories;
  std::size_t passage = 0;
  std::size_t memory = 0;
  for (std::size_t i = 0; i < recallItems(); ++i) {
    // Passages go first, then the kinds alternate until one runs out. Three passages and one
    // memory give P0, M0, P1, P2, so a recall of {true, true, false, false} keeps P0 and M0.
    const bool passage_turn =
        memory >= memories.size() || (passage < passages.size() && passage <= memory);
    // Items beyond the end of recall count as dropped.
    const bool keep = i < recall.size() && recall[i];
    if (passage_turn) {
      if (keep) kept_passages.push_back(passages[passage]);
      ++passage;
    } else {
      if (keep) kept_memories.push_back(memories[memory]);
      ++memory;
    }
  }
  // Clamped, because the range below would otherwise run past the end of offered.
  kept = std::min(kept, offered.size());
  prompt::Context ctx = at;
  ctx.Tools = std::make_shared<const prompt::ToolNames>(
      offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(kept));
  const bool tool_parts = offersTools && kept > 0;

  std::string out;
  auto add = [&](std::string_view text) {
    if (text.empty()) return;
    if (!out.empty()) out += "\n\n";
    out += text;
  };
  for (const section& s : sections) {
    const bool about_tools =
        s.name == kToolUsagePart || s.name == kNoFabricationPart || s.name == kSkillsPart;
    // With no tool left in the request, the sections about tools go as well, even though the turn
    // planned to offer some.
    if (about_tools && !tool_parts) continue;
    if (s.render) {
      add(unicode::TrimSpace(s.render(ctx)));
    } else if (s.name == kMemoriesPart && kept_memories.size() < memories.size()) {
      // The renders of the recalled sections ignore the context; only their items change.
      if (!kept_memories.empty()) add(unicode::TrimSpace(prompt::Memories(kept_memories)({})));
    } else if (s.name == kKnowledgePart && kept_passages.size() < passages.size()) {
      // When no passage is kept the whole section is left out, not rendered around an empty list.
      if (!kept_passages.empty()) add(unicode::TrimSpace(prompt::Knowledge(kept_passages)({})));
    } else {
      // Recalled sections that lost no item also end here and reuse the text rendered when the
      // prompt was built.
      add(s.text);
    }
  }
  return out;
}

// Messages and costs run in parallel, and slot 0 is held for the system prompt. Blank messages and
// assistant replies that ended in an error are not sent to the model.
preparedHistory Agent::prepareHistory(std::vector<conversation::Message> history) const {
  preparedHistory out;
  out.messages.reserve(history.size() + 1);
  out.costs.reserve(history.size() + 1);
  out.messages.push_back({"system", ""});
  // The system text is not known yet, so there is nothing to estimate; buildMessages fills in the
  // text and leaves this cost at -1.
  out.costs.push_back(-1);
  for (auto& m : history) {
    if (unicode::TrimSpace(m.Content).empty()) continue;
    if (m.Role == conversation::kRoleAssistant && m.Status == conversation::kStatusError) continue;
    out.costs.push_back(ctxm_.Estimate(m.Content));
    out.messages.push_back({std::move(m.Role), std::move(m.Content)});
  }
  return out;
}

// An explicit ContextSize wins. Otherwise the backend's window is used when it is known and
// smaller than the default: with a default of 8000, a backend window of 4000 sets 4000, while 0 or
// 16000 leaves the size unset.
llm::Options Agent::fitOptions(const llm::Options& opts) const {
  llm::Options fit = opts;
  if (fit.ContextSize <= 0) {
    const int sent = llm_->ContextWindow(opts);
    if (sent > 0 && sent < ctxm_.config().DefaultWindow) fit.ContextSize = sent;
  }
  return fit;
}

// Falls back to weighing the specs when the stored weights do not match the offered tools one to
// one.
std::vector<std::int64_t> turnPlan::weights() const {
  if (toolWeights.size() == offered.size()) return toolWeights;
  std::vector<std::int64_t> out;
  out.reserve(offered.size());
  for (const auto& t : offered) out.push_back(ctxmgr::ToolWeight(t));
  return out;
}

// Expects a history from prepareHistory, whose slot 0 is the system message. The result holds both
// the fitted messages for the first generation and the uncut turn, which generate fits again once
// tool calls or results are added.
turnRequest Agent::buildMessages(preparedHistory history, const llm::Options& opts,
                                 bool tools_on, const turnPlan& p) {
  // Shared, because the SystemPrompt callback below outlives this call. The background context
  // keeps the turn's cancellation away from the profile lookup.
  auto system = std::make_shared<const systemPrompt>(
      systemPromptFor(Context::Background(), p.userID, tools_on, p));
  std::string whole = system->Whole();
  turnRequest req;
  if (whole.empty()) {
    // Both vectors lose slot 0 together, or each cost would belong to the wrong message.
    history.messages.erase(history.messages.begin());
    history.costs.erase(history.costs.begin());
  } else {
    history.messages.front().Content = std::move(whole);
    req.whole.Recall = system->recallItems();
    req.whole.SystemPrompt = [system](const std::vector<bool>& recall, std::size_t tools) {
      return system->Render(recall, tools);
    };
  }
  req.fitOptions = fitOptions(opts);
  req.whole.System = history.messages.empty() || history.messages.front().Role != "system" ? 0 : 1;
  // Index of the last message, read before the messages are moved away. The check for empty keeps
  // 0 - 1 from wrapping around.
  req.whole.Current = history.messages.empty() ? 0 : history.messages.size() - 1;
  req.whole.Messages = std::move(history.messages);
  req.whole.Costs = std::move(history.costs);
  ctxmgr::TurnFit fit = ctxm_.FitTurn(req.whole, p.weights(), req.fitOptions);
  req.messages = std::move(fit.Messages);
  req.tools = fit.Tools;
  req.report = fit.Report;
  req.refused = fit.Refused;
  req.fixed = fit.Fixed;
  return req;
}

}  // namespace kuvo::agent

namespace kuvo::agent {

// Measures the instructions without tools, memories or passages. If they leave too little room
// without a profile, one warning is enough; otherwise each profile is tried alone beside them, so
// the warning can name it, and profiles are not added together.
void Agent::WarnIfNoRoom(std::string_view cause, const std::vector<prompt::UserProfile>& profiles) {
  const llm::Options opts = fitOptions(llmOptions());
  auto roomBeside = [&](std::vector<prompt::UserProfile> with) {
    const std::string instructions = systemPromptWith(std::move(with), false, {}).Whole();
    const int tokens = instructions.empty() ? 0 : ctxm_.Estimate(instructions) + 4;
    return std::make_pair(tokens, ctxm_.MessageRoom(tokens, opts));
  };
  // Used just for the log line; MessageRoom gets the options themselves.
  const int window = opts.ContextSize > 0 ? opts.ContextSize : ctxm_.config().DefaultWindow;
  auto warn = [&](int tokens, const std::string* profile) {
    std::vector<log::Attr> fields = {
        {"neden", std::string(cause)}, {"pencere", window}, {"talimatToken", tokens}};
    if (profile != nullptr) fields.push_back({"profil", *profile});
    log_->LogAttrs(log::Level::kWarn,
                   "asistan talimatları bağlam penceresinde mesaja yer bırakmıyor", fields);
  };
  if (auto [tokens, room] = roomBeside({}); room < ctxmgr::kMessageRoom) {
    warn(tokens, nullptr);
    return;
  }
  for (const prompt::UserProfile& p : profiles) {
    if (auto [tokens, room] = roomBeside({p}); room < ctxmgr::kMessageRoom) warn(tokens, &p.Name);
  }
}

}  // namespace kuvo::agent
