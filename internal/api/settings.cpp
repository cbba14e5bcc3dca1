// The runtime chat settings (read by anyone, changed by an administrator) and the parts of the
// system prompt that an administrator edits or switches off.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/settings/settings.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::api {
namespace {

using OJ = nlohmann::ordered_json;

constexpr const char* kNoSettings = "ayarlar yapılandırılmamış";
constexpr const char* kNotSaved = "ayarlar kaydedilemedi";

OJ settingsResponse(const settings::Values& v) {
  OJ out = OJ::object();
  out["model"] = v.Model;
  out["temperature"] = v.Temperature;
  out["topP"] = v.TopP;
  out["maxTokens"] = v.MaxTokens;
  out["contextSize"] = v.ContextSize;
  out["confirmMode"] = v.ConfirmMode;
  out["confirmModes"] = settings::kConfirmModes;
  return out;
}

template <class Map>
const Map& orEmpty(const std::shared_ptr<const Map>& m) {
  static const Map kEmpty;
  return m ? *m : kEmpty;
}

// The items of a change summary joined with ","; "değişiklik yok" when nothing changed.
std::string joinSummary(const std::vector<std::string>& items) {
  if (items.empty()) return "değişiklik yok";
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

template <class Map>
std::set<std::string> keysOfBoth(const Map& a, const Map& b) {
  std::set<std::string> out;
  for (const auto& entry : a) out.insert(entry.first);
  for (const auto& entry : b) out.insert(entry.first);
  return out;
}

bool switchedOff(const prompt::Disabled& d, const std::string& name) {
  auto it = d.find(name);
  return it != d.end() && it->second;
}

OJ buildPromptResponse(const settings::Values& v) {
  const prompt::Overrides& overrides = orEmpty(v.PromptOverrides);
  const prompt::Disabled& disabled = orEmpty(v.PromptDisabled);
  OJ parts = OJ::array();
  OJ disabled_safe = nullptr;
  for (const prompt::EditablePart& part : prompt::Registry()) {
    auto text_it = overrides.find(part.Name);
    const std::string text = text_it == overrides.end() ? "" : text_it->second;
    const bool enabled = !switchedOff(disabled, part.Name);
    OJ p = OJ::object();
    p["name"] = part.Name;
    p["title"] = part.Title;
    p["description"] = part.Description;
    p["safe"] = part.Safe;
    p["editable"] = part.Editable;
    p["defaultEnabled"] = part.DefaultEnabled;
    p["default"] = part.Default;
    p["text"] = text;
    p["enabled"] = enabled;
    p["modified"] = !text.empty() && text != part.Default;
    parts.push_back(std::move(p));
    if (!enabled && part.Safe) disabled_safe.push_back(part.Name);
  }
  OJ out = OJ::object();
  out["parts"] = std::move(parts);
  out["disabledSafeParts"] = std::move(disabled_safe);
  return out;
}

// What an update changed, for the audit trail. The confirmation mode and the prompt maps are
// named too: a switch to "never" turns off every user's confirmations and must not read as
// "değişiklik yok".
std::string settingsChangeSummary(const settings::Values& before, const settings::Values& after) {
  std::vector<std::string> items;
  if (before.Model != after.Model) items.push_back("model=" + after.Model);
  if (before.Temperature != after.Temperature) items.emplace_back("temperature");
  if (before.TopP != after.TopP) items.emplace_back("topP");
  if (before.MaxTokens != after.MaxTokens) items.emplace_back("maxTokens");
  if (before.ContextSize != after.ContextSize) items.emplace_back("contextSize");
  if (before.ConfirmMode != after.ConfirmMode) items.push_back("confirmMode=" + after.ConfirmMode);
  if (orEmpty(before.PromptOverrides) != orEmpty(after.PromptOverrides)) {
    items.emplace_back("promptOverrides");
  }
  if (orEmpty(before.PromptDisabled) != orEmpty(after.PromptDisabled)) {
    items.emplace_back("promptDisabled");
  }
  return joinSummary(items);
}

// The parts whose text or switch an update changed: "identity,rules=kapalı".
std::string promptsAuditDetail(const settings::Values& before, const settings::Values& after) {
  const prompt::Overrides& old_text = orEmpty(before.PromptOverrides);
  const prompt::Overrides& new_text = orEmpty(after.PromptOverrides);
  const prompt::Disabled& old_off = orEmpty(before.PromptDisabled);
  const prompt::Disabled& new_off = orEmpty(after.PromptDisabled);
  std::vector<std::string> items;
  auto text_of = [](const prompt::Overrides& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
  for (const std::string& name : keysOfBoth(old_text, new_text)) {
    if (text_of(old_text, name) != text_of(new_text, name)) items.push_back(name);
  }
  for (const std::string& name : keysOfBoth(old_off, new_off)) {
    const bool off = switchedOff(new_off, name);
    if (switchedOff(old_off, name) != off) items.push_back(name + (off ? "=kapalı" : "=açık"));
  }
  std::sort(items.begin(), items.end());
  return joinSummary(items);
}

}  // namespace

Error Server::getSettings(http::Ctx& c) const {
  if (!deps_.Settings) return fail(c, 503, "internal", kNoSettings);
  return sendJSON(c, 200, settingsResponse(deps_.Settings->Get()));
}

Error Server::putSettings(http::Ctx& c) const {
  if (!deps_.Settings) return fail(c, 503, "internal", kNoSettings);
  // The settings are everyone's: the model, the sampling and whether risky tool calls are
  // confirmed change for all users at once.
  if (!isAdmin(c)) return fail(c, 404, "not_found", "bulunamadı");
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  settings::Patch patch;
  if (Error err = settings::FromJSON(*body, patch)) return fail(c, 400, "bad_request", kBadBody);
  return applySettings(c, "settings.update", patch, settingsChangeSummary, settingsResponse);
}

Error Server::getPrompts(http::Ctx& c) const {
  if (!deps_.Settings) return fail(c, 503, "internal", kNoSettings);
  return sendJSON(c, 200, buildPromptResponse(deps_.Settings->Get()));
}

Error Server::putPrompts(http::Ctx& c) const {
  if (!deps_.Settings) return fail(c, 503, "internal", kNoSettings);
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  settings::Patch patch;
  if (json::Read(*body, "text", patch.PromptOverrides) ||
      json::Read(*body, "disabled", patch.PromptDisabled)) {
    return fail(c, 400, "bad_request", kBadBody);
  }
  if (!patch.PromptOverrides && !patch.PromptDisabled) {
    return fail(c, 400, "bad_request", "text ya da disabled alanı gönderilmeli");
  }
  return applySettings(c, "prompts.update", patch, promptsAuditDetail, buildPromptResponse);
}

Error Server::applySettings(http::Ctx& c, std::string_view action,
                            const settings::Patch& patch, SettingsSummary summary,
                            SettingsReply reply) const {
  const std::string caller = callerID(c);
  const settings::Values before = deps_.Settings->Get();
  auto after = deps_.Settings->Update(patch);
  if (!after) {
    auditFailure(caller, action, after.error().Message());
    // A value the service refused is the client's fault; a file that could not be written is
    // the server's: the change was not applied, and the client is told so in the words of a
    // storage failure, the file's path and the system's reason staying in the log.
    if (errors::As<settings::PersistError>(after.error())) {
      log_->Error("http hata", {{"method", c.Method()}, {"path", c.Path()}, {"err", after.error()}});
      return fail(c, 500, "internal", kNotSaved);
    }
    return fail(c, 400, "bad_request", after.error().Message());
  }
  auditSuccess(caller, action, summary(before, *after));
  return sendJSON(c, 200, reply(*after));
}

}  // namespace kuvo::api
