#pragma once

// The tool record, its value types, normalisation and validation, and the errors of the tool
// framework. Plain data and pure functions: no locks, no input/output.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::tool {

// A text that has a fixed set of valid values. It may hold any text (a stored or decoded
// record can be wrong); Valid() tells whether it is one of the values, compared exactly.
template <class Values>
class TextValue {
 public:
  TextValue() = default;
  TextValue(std::string v) : v_(std::move(v)) {}
  TextValue(std::string_view v) : v_(v) {}
  TextValue(const char* v) : v_(v) {}

  const std::string& str() const { return v_; }
  bool empty() const { return v_.empty(); }
  bool Valid() const {
    for (std::string_view value : Values::kValues) {
      if (value == v_) return true;
    }
    return false;
  }

  // Position in the risk scale, low = 0 ... critical = 3; -1 for an unknown level.
  int Rank() const
    requires requires { Values::kIsRisk; }
  {
    for (std::size_t i = 0; i < Values::kValues.size(); ++i) {
      if (Values::kValues[i] == v_) return static_cast<int>(i);
    }
    return -1;
  }

  // A Turkish name of the display hint for people; the hint itself for an unknown one.
  std::string_view Label() const
    requires requires { Values::kLabels; }
  {
    for (std::size_t i = 0; i < Values::kValues.size(); ++i) {
      if (Values::kValues[i] == v_) return Values::kLabels[i];
    }
    return v_;
  }

  friend bool operator==(const TextValue&, const TextValue&) = default;
  friend bool operator==(const TextValue& a, std::string_view b) { return a.v_ == b; }
  friend bool operator==(const TextValue& a, const char* b) { return a.v_ == b; }
  friend bool operator==(const TextValue& a, const std::string& b) { return a.v_ == b; }

 private:
  std::string v_;
};

template <class V>
void to_json(nlohmann::json& j, const TextValue<V>& v) {
  j = v.str();
}
template <class V>
void to_json(nlohmann::ordered_json& j, const TextValue<V>& v) {
  j = v.str();
}

struct StatusValues {
  static constexpr std::array<std::string_view, 2> kValues = {"enabled", "disabled"};
};
struct KindValues {
  static constexpr std::array<std::string_view, 3> kValues = {"builtin", "custom", "http"};
};
struct UIValues {
  static constexpr std::array<std::string_view, 8> kValues = {
      "auto", "json", "table", "file", "list", "code", "metrics", "form"};
  static constexpr std::array<std::string_view, 8> kLabels = {
      "Otomatik", "JSON", "Tablo", "Dosya", "Liste", "Kod", "Ölçümler", "Form"};
};
struct RiskValues {
  static constexpr std::array<std::string_view, 4> kValues = {"low", "medium", "high",
                                                              "critical"};
  static constexpr bool kIsRisk = true;
};

// "enabled" or "disabled". A disabled tool stays stored and visible but is not offered to the
// model and is refused by the executor.
using Status = TextValue<StatusValues>;
// "builtin", "custom" or "http".
using Kind = TextValue<KindValues>;
// How a client should display the result; "auto" lets the executor choose from the name.
using UI = TextValue<UIValues>;
// "low", "medium", "high" or "critical"; the last two need an extra grant.
using Risk = TextValue<RiskValues>;

inline constexpr std::string_view kStatusEnabled = "enabled";
inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kKindBuiltin = "builtin";
inline constexpr std::string_view kKindCustom = "custom";
inline constexpr std::string_view kKindHTTP = "http";
inline constexpr std::string_view kUIAuto = "auto";
inline constexpr std::string_view kRiskLow = "low";
inline constexpr std::string_view kRiskMedium = "medium";
inline constexpr std::string_view kRiskHigh = "high";
inline constexpr std::string_view kRiskCritical = "critical";

// The configuration keys through which the executor tells a handler its caller: the user, the
// conversation and the client's address group (see ExecuteRequest). They come from the request
// only; a stored configuration never holds them.
inline constexpr std::array<std::string_view, 3> kCallerKeys = {"userId", "conversationId",
                                                                 "addressGroup"};

// Retry policy: MaxAttempts further attempts after the first (0 to 4), BackoffMs between two.
struct Retry {
  std::int64_t MaxAttempts = 0;
  std::int64_t BackoffMs = 0;

  friend bool operator==(const Retry&, const Retry&) = default;
};

// One tool definition. The schemas and the configuration are JSON objects; null means absent.
struct Tool {
  std::string ID;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Version;
  ::kuvo::tool::Status Status;
  ::kuvo::tool::Kind Kind;
  nlohmann::json InputSchema;
  nlohmann::json OutputSchema;
  ::kuvo::tool::UI UI;
  std::vector<std::string> Permissions;
  ::kuvo::tool::Risk Risk;
  std::int64_t TimeoutMs = 0;
  ::kuvo::tool::Retry Retry;
  nlohmann::json Config;
  std::vector<std::string> Tags;
  bool Builtin = false;
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};

  // A deep copy that shares nothing with this record; an absent configuration becomes an empty
  // object in the copy.
  Tool Clone() const;

  friend bool operator==(const Tool&, const Tool&) = default;
};

// The record as JSON, members in declaration order; "title", "inputSchema", "outputSchema",
// "ui", "timeoutMs", "config" and "builtin" are left out when empty, zero, false or absent.
void to_json(nlohmann::ordered_json& j, const Tool& t);
// Reads a record from a decoded JSON object: member names match case-insensitively, unknown
// members are ignored, a member of the wrong type is an error.
Result<Tool> DecodeTool(const nlohmann::json& j);

// A tool's implementation: the attempt's context (carrying its deadline), the tool record (a
// per-call copy) and the checked input; it returns an output object or an error, as a rule a
// FailedError made with NewFailedError. A handler that changes something the system keeps (a
// record, a file, a message) asks BeginChange of its context right before it does, and changes
// nothing when that is refused: its caller has stopped waiting and was told that it failed.
using Handler = std::function<Result<nlohmann::json>(const Context& ctx, const Tool& tool,
                                                     const nlohmann::json& input)>;

// Marks a handler that never blocks (no store, file, network or waiting, only computation on
// its input): the executor runs it on the calling thread instead of handing it to a handler
// thread and back, which costs more than such a handler itself. Time and audit count as usual.
Handler NonBlocking(Handler h);
// Whether h was made by NonBlocking.
bool IsNonBlocking(const Handler& h);

// Marks a handler whose database steps must end within `within` of the start of the call that
// runs it (the store's time-out less the room for the answer), the executor's lookup of the
// tool record included: its attempt's context then ends by then too, not only by the attempt's
// limit. The executor still waits for its answer until the attempt's limit, so an answer it
// settles at that end (a write of unknown outcome) is told as the handler tells it. A handler
// that waits on the store blocks, so it is not also NonBlocking. within of zero or less: h
// unchanged.
Handler StoreBound(Handler h, std::chrono::nanoseconds within);
// The bound StoreBound gave h; none for any other handler.
std::optional<std::chrono::nanoseconds> StoreBoundOf(const Handler& h);

// Trims name, title, description and version, fills the defaults and cleans the permission and
// tag lists (trimmed, lower-cased, empty entries and repeats dropped, permission names first).
void Normalize(Tool& t);

using FieldError = errors::FieldError;

// Every rule a normalised record breaks, in rule order; empty when it is valid.
std::vector<FieldError> Validate(const Tool& t);

// The compact JSON encoding's length in bytes; a value without a JSON form (a number that is
// not finite) counts as larger than any limit.
std::size_t jsonLen(const nlohmann::json& v);

// A record that breaks rules; carried by the error NewValidationError makes.
struct ValidationError {
  std::vector<FieldError> Errors;
  // "tool geçersiz — " and the field errors joined with "; ".
  std::string Error() const;
};

// An input that failed the size or schema check of a tool.
struct InputError {
  std::string Tool;
  std::vector<FieldError> Errors;
  // "tool %q girdisi geçersiz: %d hata".
  std::string Error() const;
};

// The ordinary failure of a handler: the tool's name and a Turkish reason, optionally
// wrapping the error that caused it.
struct FailedError {
  std::string Tool;
  std::string Reason;
  ::kuvo::Error cause;

  // "tool %q başarısız: reason", or with no reason the cause's text.
  std::string Error() const;
  ::kuvo::Error Unwrap() const { return cause; }
  // Asks the cause chain: the first error along it that says whether it is retryable decides;
  // false when none does.
  bool Retryable() const;
};

// Carried by an error that says whether trying again may help (a 5xx answer of a remote
// service); FailedError::Retryable looks for it.
struct RetryHint {
  bool retryable = false;
};

Error NewValidationError(std::vector<FieldError> errors);
Error NewInputError(std::string tool, std::vector<FieldError> errors);
Error NewFailedError(std::string tool, std::string reason, Error cause = {});
// The error with the same text that also reports itself retryable.
Error RetryableError(Error err);

inline const Error ErrNotFound = errors::New("tool: bulunamadı");
inline const Error ErrDuplicateName = errors::New("tool: bu ada sahip bir tool zaten var");
inline const Error ErrDisabled = errors::New("tool: devre dışı bırakılmış");
inline const Error ErrNotExecutable = errors::New("tool: çalıştırılabilir uygulaması yok");
inline const Error ErrBuiltinUndeletable =
    errors::New("tool: yerleşik tool silinemez, kapatılabilir");
inline const Error ErrHTTPDisabled =
    errors::New("tool: uzak (http) tool çalıştırma kapalı (TOOL_HTTP_ENABLED=false)");
inline const Error ErrBlockedTarget =
    errors::New("tool: hedef adres güvenlik nedeniyle engellendi");
inline const Error ErrRemoteRejected = errors::New("tool: uzak servis isteği reddetti");
inline const Error ErrRemoteUnavailable = errors::New("tool: uzak servis yanıt vermedi");
inline const Error ErrForbidden = errors::New("tool: yetki yok");

}  // namespace kuvo::tool
