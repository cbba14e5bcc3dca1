#pragma once

// The settings of each node type and how they are read. The save-time check (Validate) and the
// engine read every setting through the functions here, so that a value the check lets through
// is one the engine reads as the user wrote it, and a value it could only misread (a list where
// a prompt belongs, a word where a limit belongs) is refused at save with its field named.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tool/consent/consent.hpp"
#include "internal/workflow/workflow.hpp"

namespace kuvo::workflow {

enum class SettingKind {
  // A template or a name: a string, or a number or boolean read as its JSON text (10 as "10").
  kText,
  // A JSON number, or a string whose trimmed text is a decimal number ("5", "0.7").
  kNumber,
  // A JSON boolean, or the string "true" or "false".
  kBool,
  // A JSON object whose strings are templates, a string holding a JSON object's text, or a
  // string that is one placeholder whose value, at run, must be an object.
  kObject,
};

// The consent member of a tool node's `input` and a skill node's `arguments`: only the owner
// gives it, by writing it in the saved node. It is never filled from a placeholder (refused at
// save), and one that a value of the run brings, such as the model's reply handed on as a whole
// input, is taken out before the tool runs (objectSetting of the engine).
using tool::consent::kConfirmedKey;

struct Setting {
  std::string_view key;
  SettingKind kind;
};

// The settings a node type reads, in the order the node table lists them; none for a type that
// has none or is unknown. Other keys of a configuration are kept and never read.
std::span<const Setting> NodeSettings(std::string_view type);

// What the setting of that kind reads as, or nothing when its value is one the kind refuses. A
// missing key and null are "not given": empty text, no number (null), false, an empty object; so
// is a blank string where a number, a boolean or an object belongs. A number comes back as the
// JSON number it holds (a whole number written as text as that very integer), an object setting
// as the object or as the trimmed placeholder text to resolve at run.
std::optional<nlohmann::json> ReadSetting(const nlohmann::json& config, std::string_view key,
                                          SettingKind kind);

// One item per setting of the node's type whose value its kind refuses: {prefix.KEY, what the
// setting must hold}, in the order of NodeSettings; and for an object setting whose
// kConfirmedKey member holds a placeholder, {prefix.KEY.confirmed, why only a written value
// counts}.
std::vector<FieldError> SettingErrors(const Node& n, std::string_view prefix);

// The readers the engine and the run checks use. A value the kind refuses (which Validate keeps
// from being saved) reads as not given.
std::string settingText(const nlohmann::json& config, std::string_view key);
std::optional<nlohmann::json> settingNumber(const nlohmann::json& config, std::string_view key);
bool settingBool(const nlohmann::json& config, std::string_view key);
// An object, or the placeholder text (a JSON string) whose value must be an object.
nlohmann::json settingObject(const nlohmann::json& config, std::string_view key);

}  // namespace kuvo::workflow
