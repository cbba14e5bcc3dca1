#pragma once

// The skill catalogue's record: a named, described capability with its declared arguments, the
// executor that runs it and whether it may run. Also its normalisation, its validation with
// the field messages the management API shows, and the store interface.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::skill {

inline const Error ErrNotFound = errors::New("skill: bulunamadı");
inline const Error ErrDuplicateName = errors::New("skill: bu ada sahip bir skill zaten var");
inline const Error ErrNotRunnable = errors::New("skill: çalıştırılamaz durumda");
inline const Error ErrUnsupportedExecutor =
    errors::New("skill: bu yürütücü tipi henüz desteklenmiyor");
inline const Error ErrToolSystemMissing = errors::New("skill: tool sistemi bağlı değil");
inline const Error ErrEmbedderMissing = errors::New(
    "skill: embedding sağlayıcısı yapılandırılmamış (OLLAMA_EMBED_MODEL ayarla)");
// A conditional write found the skill changed since it was read.
inline const Error ErrChanged = errors::New("skill: kayıt bu arada değişti");
// Every copy name of a skill (name_copy, name_copy2 ... name_copy100) is taken. Carried by the
// error that names the skill.
inline const Error ErrNoFreeCopyName = errors::New("skill: boş bir kopya adı bulunamadı");

// Statuses: a draft is being written (executor settings not yet required), an active skill is
// searched and runnable, a disabled one is kept but neither.
inline constexpr std::string_view kDraft = "draft";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kDisabled = "disabled";
// Executor types.
inline constexpr std::string_view kExecTool = "tool";
inline constexpr std::string_view kExecLLM = "llm";

// Exact, case-sensitive tests of the three enumerations.
bool ValidStatus(std::string_view s);
bool ValidExecutorType(std::string_view s);
bool ValidParamType(std::string_view s);  // string, number, integer, boolean, array, object

// One declared argument.
struct Parameter {
  std::string Name{};
  std::string Type{};
  std::string Description{};
  bool Required = false;
  nlohmann::json Default{};  // null: absent; stored and returned, never applied
};

// An example request in the user's words, with the arguments it would pass.
struct Example {
  std::string Input{};
  std::optional<nlohmann::json> Arguments{};  // an object when present
};

struct Skill {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  std::string Version{};
  std::string Status{};
  std::vector<Parameter> Parameters{};
  // Optional objects; present-but-empty differs from absent for validation.
  std::optional<nlohmann::json> InputSchema{};
  std::optional<nlohmann::json> OutputSchema{};
  std::string ExecutorType{};
  // "tool": the registered tool that runs the skill; "prompt": the prompt of an llm skill;
  // any other member is kept as it is.
  std::optional<nlohmann::json> ExecutorConfig{};
  std::vector<Example> Examples{};
  std::vector<std::string> Permissions{};  // stored and returned, enforced nowhere
  std::vector<std::string> Tags{};
  std::vector<float> Embedding{};  // never part of JSON; empty when none could be made
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};

  // A deep copy: JSON values and vectors are values here, so a plain copy shares nothing.
  Skill Clone() const { return *this; }
  // The "tool" member of the executor settings when it is a string, untrimmed; else empty.
  std::string ToolName() const;
};

// The JSON form: keys as the management API writes them; lists always written, the optional
// objects left out when absent or empty, the embedding never.
void to_json(nlohmann::ordered_json& j, const Parameter& v);
void to_json(nlohmann::ordered_json& j, const Example& v);
void to_json(nlohmann::ordered_json& j, const Skill& v);
// Reads a skill from a request body with the decoder's usual rules (keys matched ignoring
// case, unknown keys ignored, a value of the wrong type is an error). Id, times and embedding
// are read as given; the service decides what to keep.
Result<Skill> DecodeSkill(const nlohmann::json& body);

using FieldError = errors::FieldError;

// Every broken rule, carried as the payload of an Error.
struct ValidationError {
  std::vector<FieldError> Errors{};
  // "skill geçersiz — field: message; field: message".
  std::string Text() const;
};
// An error carrying the field errors; found again with errors::As<ValidationError>.
Error Invalid(std::vector<FieldError> fields);

// What List keeps; empty members mean "any".
struct ListFilter {
  std::string Status{};
  std::string Tag{};    // equal to one of the skill's tags, no case folding
  std::string Query{};  // trimmed, contained ignoring case in the name or the description
  // The account a listing that reads every skill (one by a phrase, a search) is made for: it
  // is one of the account's searches at once, waited for and refused as its other searches
  // are. Empty: not counted.
  std::string Caller{};
};

// Trims the texts, fills the defaults (version 1.0.0, status draft, executor tool), trims,
// lower-cases and de-duplicates the tags, trims and de-duplicates the permissions.
void Normalize(Skill& s);
// Every rule the skill breaks, in a fixed order; empty when it is valid.
std::vector<FieldError> Validate(const Skill& s);

// The skill store. Skills go in and come out as copies; every operation may be called from
// many threads at once.
class Repository {
 public:
  virtual ~Repository() = default;
  // ErrDuplicateName when the name is taken.
  virtual Error Create(const Context& ctx, const Skill& s) = 0;
  virtual Error Delete(const Context& ctx, const std::string& id) = 0;
  virtual Result<Skill> Get(const Context& ctx, const std::string& id) = 0;
  // Exact name, case-sensitive, untrimmed.
  virtual Result<Skill> GetByName(const Context& ctx, const std::string& name) = 0;
  // The skills passing the filter by name (byte order), `offset` skipped (<= 0: none) and at
  // most `limit` kept (<= 0: all).
  virtual Result<std::vector<Skill>> List(const Context& ctx, const ListFilter& filter, int limit,
                                          int offset) = 0;
  // Replaces the stored skill with the same id as a whole; ErrNotFound, ErrDuplicateName.
  virtual Error Update(const Context& ctx, const Skill& s) = 0;
  // Stores the vector on the skill only while its UpdatedAt still equals `seen`, leaving every
  // other field alone: ErrNotFound when it is gone, ErrChanged when it was written meanwhile.
  virtual Error SetEmbedding(const Context& ctx, const std::string& id,
                             const std::vector<float>& embedding, timefmt::Time seen) = 0;
};

}  // namespace kuvo::skill
