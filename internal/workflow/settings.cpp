/*
 * Turns the raw JSON configuration of a workflow node into typed values, guided by a constant
 * table of keys and kinds for each node type. ReadSetting holds the rules of every kind and has
 * three outcomes: the value, the kind's default, or nothing for a refusal. SettingErrors runs it
 * over a node's table and reports refusals by field, while the four small readers at the end turn
 * a refusal into the default. The tables are the only shared data and never change, so calls may
 * come in any order.
 */
#include "internal/workflow/settings.hpp"

#include <map>

#include "internal/workflow/values.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::workflow {
namespace {

using json = nlohmann::json;
using K = SettingKind;

// The order of entries within a table is also the order in which SettingErrors reports problems.
constexpr Setting kMemorySettings[] = {{"limit", K::kNumber}};
constexpr Setting kRAGSettings[] = {{"query", K::kText}, {"limit", K::kNumber}};
constexpr Setting kSkillSettings[] = {{"query", K::kText}, {"arguments", K::kObject}};
constexpr Setting kLLMSettings[] = {{"prompt", K::kText},
                            {"system", K::kText},
                            {"model", K::kText},
                            {"temperature", K::kNumber}};
constexpr Setting kToolSettings[] = {{"name", K::kText}, {"input", K::kObject}};
constexpr Setting kConditionSettings[] = {{"left", K::kText}, {"op", K::kText}, {"right", K::kText}};
constexpr Setting kLoopSettings[] = {{"items", K::kText}};
constexpr Setting kTransformSettings[] = {{"template", K::kText}, {"json", K::kBool}};
constexpr Setting kOutputSettings[] = {{"template", K::kText}};

std::string_view expected(SettingKind kind) {
  switch (kind) {
    case K::kText:
      return "metin olmalı (sayı ve true/false da yazılabilir)";
    case K::kNumber:
      return "sayı olmalı";
    case K::kBool:
      return "true ya da false olmalı";
    case K::kObject:
      return "nesne ya da tek bir {{yer tutucu}} olmalı";
  }
  return {};
}

// A number written as text: a whole number as the integer it is (every digit kept, whatever zero
// fraction it carries), any other decimal as the nearest double.
std::optional<json> numberText(std::string_view text) {
  // Whole numbers go first because a double cannot hold them all: "9007199254740993" would come
  // back as 9007199254740992.
  if (auto whole = kuvo::json::ParseWholeNumber(text)) return whole;
  // Infinity and NaN are refused here, so "Inf" is no number.
  if (auto v = parseFiniteDecimal(text)) return json(*v);
  return std::nullopt;
}

}  // namespace

std::span<const Setting> NodeSettings(std::string_view type) {
  static const std::map<std::string_view, std::span<const Setting>> kByType = {
      {kMemory, kMemorySettings},       {kRAG, kRAGSettings},
      {kSkill, kSkillSettings},         {kLLM, kLLMSettings},
      {kTool, kToolSettings},           {kCondition, kConditionSettings},
      {kLoop, kLoopSettings},           {kTransform, kTransformSettings},
      {kOutput, kOutputSettings}};
  auto it = kByType.find(type);
  // An unknown type gets an empty span, so SettingErrors finds nothing to check in such a node.
  return it == kByType.end() ? std::span<const Setting>() : it->second;
}

std::optional<json> ReadSetting(const json& config, std::string_view key, SettingKind kind) {
  const json* v = nullptr;
  if (config.is_object()) {
    if (auto it = config.find(std::string(key)); it != config.end()) v = &*it;
  }
  const bool given = v != nullptr && !v->is_null();
  // Where text is not what the setting holds, a blank text is an editor's empty field.
  const std::string trimmed =
      given && v->is_string() ? unicode::TrimSpace(v->get_ref<const std::string&>()) : "";
  // Text is exempt, so "  " stays "  " as a prompt but reads as null for a number. Below, v may be
  // dereferenced only after this flag or given has ruled out a null pointer.
  const bool blank = !given || (v->is_string() && kind != K::kText && trimmed.empty());
  switch (kind) {
    case K::kText:
      if (!given) return json("");
      // Returned untrimmed: " 5 " keeps its blanks as text, though as a number it reads as 5.
      if (v->is_string()) return *v;
      if (v->is_number() || v->is_boolean()) return json(kuvo::json::PlainText(*v));
      return std::nullopt;
    case K::kNumber:
      if (blank) return json();
      if (v->is_number()) return *v;
      if (v->is_string()) return numberText(trimmed);
      return std::nullopt;
    case K::kBool:
      if (blank) return json(false);
      if (v->is_boolean()) return *v;
      // The match is case-sensitive, so "TRUE" is refused. For a value that is no string, trimmed
      // is empty and falls through to the refusal.
      if (trimmed == "true" || trimmed == "false") return json(trimmed == "true");
      return std::nullopt;
    case K::kObject:
      if (blank) return json::object();
      if (v->is_object()) return *v;
      if (!v->is_string()) return std::nullopt;
      // Tested before parsing, since "{{t}}" opens with a brace yet is not JSON and would be
      // refused below.
      if (isPlaceholder(trimmed)) return json(trimmed);
      // Keys as they were written, so that a key no store keeps is refused here, as it is in
      // an object written as JSON, rather than merged with its repaired twin at run.
      if (auto parsed = kuvo::json::Parse(trimmed, {}, kuvo::json::Keys::kAsSent);
          parsed && parsed->is_object() && !kuvo::json::FindUnkeptKey(*parsed, "")) {
        return *parsed;
      }
      // Text such as "[1]" ends here too: it parses, but not to an object.
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<FieldError> SettingErrors(const Node& n, std::string_view prefix) {
  std::vector<FieldError> out;
  for (const Setting& s : NodeSettings(n.Type)) {
    const std::string field = std::string(prefix) + "." + std::string(s.key);
    auto read = ReadSetting(n.Config, s.key, s.kind);
    if (!read) {
      out.push_back({field, std::string(expected(s.kind))});
      // A refused setting holds no value, so the consent check below must not touch it.
      continue;
    }
    // A consent filled in at run would be given by whatever fills it (the model, a fetched
    // page), never by the owner.
    if (s.kind == K::kObject && read->is_object()) {
      // Only the top level of the object is searched, so {"data": {"confirmed": "{{input}}"}}
      // passes. An object written as text is covered as well, because read is already parsed.
      auto consent = read->find(kConfirmedKey);
      if (consent != read->end() && holdsPlaceholder(*consent)) {
        out.push_back({field + "." + std::string(kConfirmedKey),
                       "onay yer tutucuyla verilemez; onayı akışın sahibi buraya true yazarak "
                       "verir"});
      }
    }
  }
  return out;
}

std::string settingText(const json& config, std::string_view key) {
  auto v = ReadSetting(config, key, K::kText);
  return v ? v->get<std::string>() : std::string();
}

std::optional<json> settingNumber(const json& config, std::string_view key) {
  auto v = ReadSetting(config, key, K::kNumber);
  // Null means not given and an empty result means refused; callers see both as no number.
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

bool settingBool(const json& config, std::string_view key) {
  auto v = ReadSetting(config, key, K::kBool);
  return v && v->get<bool>();
}

json settingObject(const json& config, std::string_view key) {
  auto v = ReadSetting(config, key, K::kObject);
  return v ? std::move(*v) : json::object();
}

}  // namespace kuvo::workflow
