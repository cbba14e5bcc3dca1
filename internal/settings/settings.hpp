#pragma once

// The chat settings that may change while the server runs: default model, sampling numbers,
// the confirmation mode of tool calls and an administrator's edits of the system prompt. Kept
// in memory, seeded from the configuration, overlaid by a JSON file and rewritten on every
// change.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/event/event.hpp"
#include "internal/llm/llm.hpp"
#include "internal/prompt/prompt.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::settings {

// Upper bound of the token counts (maximum tokens, context size).
inline constexpr std::int64_t kMaxTokenCount = 1000000;
// Upper bound of the temperature; top-p lies in 0..1.
inline constexpr double kMaxTemperature = 2;

// The valid confirmation modes, in listing order.
inline const std::vector<std::string> kConfirmModes = {"always", "risky", "missing", "never"};
inline constexpr std::string_view kDefaultConfirmMode = "risky";

// True when mode is exactly one of the confirmation modes (case-sensitive, nothing trimmed).
bool ValidConfirmMode(std::string_view mode);

// The settings, in memory and in the file.
struct Values {
  std::string Model;         // empty means the model client's own default
  double Temperature = 0;    // 0 means unset; within 0..2
  double TopP = 0;           // 0 means unset; within 0..1
  std::int64_t MaxTokens = 0;    // 0 means the default; within 0..1000000
  std::int64_t ContextSize = 0;  // 0 means the default; within 0..1000000
  std::string ConfirmMode;   // one of kConfirmModes
  // Shared by every copy handed out and never changed in place, only replaced. Null and an
  // empty map both mean no edits.
  std::shared_ptr<const prompt::Overrides> PromptOverrides;
  std::shared_ptr<const prompt::Disabled> PromptDisabled;
};

// The file's and the management API's JSON object: members in declaration order, the maps
// left out when empty and written in ascending key order.
void to_json(nlohmann::ordered_json& j, const Values& v);

// A partial change; an absent member leaves the value unchanged. A present map, even an empty
// one, replaces the stored map as a whole.
struct Patch {
  std::optional<std::string> Model{};
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::optional<std::int64_t> MaxTokens{};
  std::optional<std::int64_t> ContextSize{};
  std::optional<std::string> ConfirmMode{};
  std::optional<prompt::Overrides> PromptOverrides{};
  std::optional<prompt::Disabled> PromptDisabled{};
};

// Absent members are left out.
void to_json(nlohmann::ordered_json& j, const Patch& p);
// Reads a patch (the body of the settings endpoint): field names in any letter case, unknown
// keys ignored, null the same as absent, a value of the wrong JSON type an error.
Error FromJSON(const nlohmann::json& j, Patch& out);

// Carried by the error of an Update whose change could not be written to the settings file;
// the change was not applied. Found with errors::As<PersistError>.
struct PersistError {
  std::string Path;
};

// The runtime settings. Safe for concurrent use: readers copy the small record under a shared
// lock; changes are serialised and written to the file before they take effect.
class Service {
 public:
  // Values are normalised (out-of-range numbers clamped, an unknown mode made "risky"). A null
  // logger means the process's default logger; a null bus publishes nothing. No file is read.
  Service(Values initial, std::shared_ptr<log::Logger> logger, std::shared_ptr<event::Bus> bus);

  Values Get() const;
  std::string Model() const;
  // The current maps, shared rather than copied; never null.
  std::shared_ptr<const prompt::Overrides> PromptOverrides() const;
  std::shared_ptr<const prompt::Disabled> PromptDisabled() const;
  // The current mode, or "risky" when the stored one is not valid.
  std::string ConfirmMode() const;
  // Temperature and top-p only when above 0; token counts as stored.
  llm::Options LLMOptions() const;

  // Applies the configuration's values at start-up: the model when not empty and each number
  // when not 0, through Update. Mode and maps of v are ignored.
  Result<Values> Set(const Values& v);

  // Validates the change against the merged values, writes the file (when persistence is on),
  // stores, logs "ayarlar güncellendi" and publishes "SettingsChanged". On any failure nothing
  // changes and the error says why; a failed write carries PersistError.
  Result<Values> Update(const Patch& patch);

  // Turns on persistence at path (trimmed; empty leaves it off) and lays the file's values over
  // the current ones. A missing file is no error. Out-of-range numbers in the file are clamped
  // and logged. Errors: "settings: <path> okunamadı: ..." and "settings: <path> bozuk: ...";
  // persistence stays on either way, so the next Update replaces an unreadable file.
  Error EnablePersistence(std::string_view path);

 private:
  void publishChange(const Values& v);

  mutable std::shared_mutex mu_;
  Values values_;  // guarded by mu_; always normalised
  std::shared_ptr<log::Logger> log_;
  std::shared_ptr<event::Bus> bus_;

  // Serialises changes and file writes, so the file always holds the newest stored values.
  // Taken before mu_, never while holding it.
  std::mutex file_mu_;
  std::string path_;  // guarded by file_mu_; empty means not persisted
};

// A service with the given values, normalised.
std::shared_ptr<Service> New(Values initial, std::shared_ptr<log::Logger> logger,
                             std::shared_ptr<event::Bus> bus);

}  // namespace kuvo::settings
