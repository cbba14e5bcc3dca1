#pragma once

// Assembles the system prompt of a chat turn from named parts, and holds the registry of the
// parts an administrator may replace or switch off.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvo::prompt {

// Names of the tools a request offers.
using ToolNames = std::set<std::string, std::less<>>;

// What a part may draw on when it renders. A default-constructed `Now` (the clock's epoch)
// means that no time is known.
struct Context {
  std::chrono::system_clock::time_point Now{};
  std::string Timezone;  // a zone name of the time-zone database; empty means UTC
  std::string UserName;
  // The tools the request offers: a line that names a tool goes only with that tool, so that
  // the model is never sent to one it was not given. Null stands for every tool, as in the
  // default texts shown to administrators.
  std::shared_ptr<const ToolNames> Tools{};
};

// Whether the context's request offers the tool; "biz.*" stands for any tool of the family.
bool Offers(const Context& ctx, std::string_view tool);

// Renders one part for a context. An empty function means the part has no render.
using RenderFunc = std::function<std::string(const Context&)>;

// One named section of the prompt.
struct Part {
  std::string Name;
  RenderFunc Render;
};

// An ordered, immutable list of parts. `With` makes a new builder.
class Builder {
 public:
  Builder() = default;
  explicit Builder(std::vector<Part> parts) : parts_(std::move(parts)) {}

  // A new builder with this one's parts followed by {name, render}.
  Builder With(std::string name, RenderFunc render) const;

  // Renders every part in order, trims each result, drops the empty ones and joins the rest
  // with a blank line.
  std::string Build(const Context& ctx) const;

  const std::vector<Part>& Parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

// `With` on a possibly absent builder: an absent one stands for Default().
Builder With(const Builder* b, std::string name, RenderFunc render);

// `Build` on a possibly absent builder: an absent one gives an empty text.
std::string Build(const Builder* b, const Context& ctx);

// Replacement text per part name.
using Overrides = std::map<std::string, std::string>;

// Part name -> switched off (true) or not.
using Disabled = std::map<std::string, bool>;

// One entry of the registry of editable parts.
struct EditablePart {
  std::string Name;
  std::string Title;        // shown to administrators
  std::string Description;  // shown to administrators
  bool Safe = false;        // guards honest behaviour; reported when switched off
  std::string Default;      // the default rendering, shown to administrators
  bool DefaultEnabled = true;
  RenderFunc Render;
  bool Editable = false;

  // The part as it renders with the given switch and replacement text: nothing when not
  // enabled, else the trimmed override when it is not blank, else the built-in render.
  prompt::Part Part(bool enabled, std::string_view override_text) const;
};

// The seven registry entries in their fixed order.
const std::vector<EditablePart>& Registry();

// The registry entry with exactly this name, or nullptr.
const EditablePart* EditableByName(std::string_view name);

// A builder holding a copy of the parts, in order.
Builder New(std::vector<Part> parts);

// identity, personality, rules and datetime with their built-in renders; ignores all edits.
Builder Default();

// The same four parts, each built from its registry entry with the edits applied.
Builder Base(const Overrides& overrides, const Disabled& disabled);

// A registry part for a turn, or nullopt when not included, switched off or unknown.
std::optional<Part> OptPart(std::string_view name, const Overrides& overrides,
                            const Disabled& disabled, bool include);

// Keeps only entries that name an editable part and whose text is not blank, trimmed.
Overrides CleanOverrides(const Overrides& overrides);

// Keeps only entries marked true that name an editable part.
Disabled CleanDisabled(const Disabled& disabled);

// The text as one line: lines trimmed, empty lines dropped, the rest joined by single blanks.
std::string OneLine(std::string_view text);

// A skill selected for the turn.
struct Skill {
  std::string Name;
  std::string Description;
  std::string Tool;
  double Score = 0;
};

// A recalled long-term memory.
struct Remembered {
  std::string Kind;
  std::string Content;
};

// A knowledge-base excerpt.
struct Passage {
  std::string Title;
  std::string Source;
  std::string Text;
};

// A behaviour profile an administrator set for the user.
struct UserProfile {
  std::string Name;
  std::string Role;
  std::string Instructions;
  std::string Notes;
};

// Renders of the per-turn sections; each ignores the context it is given, but for the skills'
// tools, named only when the context's request offers them.
RenderFunc SkillSelector(std::vector<Skill> skills);
RenderFunc Memories(std::vector<Remembered> items);
RenderFunc Knowledge(std::vector<Passage> passages);
RenderFunc Personas(std::vector<UserProfile> profiles);

// The date-and-time sentence for `now` in the named zone (UTC when empty or unknown);
// empty for an unknown time.
std::string RenderDateTime(const Context& ctx);

}  // namespace kuvo::prompt
