/*
 * Turns a JSON body into a Skill and a Skill back into JSON, and between the two fills in defaults
 * and gathers broken rules. DecodeSkill stops at the first member of a wrong type, while Validate
 * runs on and collects FieldErrors, which Invalid packs into one Error. Validate compares texts as
 * they stand, so Normalize has to run before it; otherwise a padded name or a missing version,
 * status or executor type is reported as an error. No call leaves state behind for the next, apart
 * from the patterns compiled on first use.
 */
#include "internal/skill/skill.hpp"

#include <array>
#include <set>
#include <unordered_set>

#include <re2/re2.h>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::skill {
namespace {

using OJ = nlohmann::ordered_json;

// Text limits count runes, not bytes: 2000 letters "ş" take 4000 bytes in UTF-8 and still fit.
// List limits count entries.
constexpr std::size_t kMaxDescription = 2000;
constexpr std::size_t kMaxParameters = 50;
constexpr std::size_t kMaxParamDescription = 500;
constexpr std::size_t kMaxExamples = 20;
constexpr std::size_t kMaxExampleInput = 500;
constexpr std::size_t kMaxPermissions = 20;
constexpr std::size_t kMaxTags = 20;
constexpr std::size_t kMaxTagRunes = 32;

// Compiled once; RE2 objects are safe to share between threads.
const RE2& nameRE() {
  // One letter plus 1 to 63 more characters gives the 2 to 64 that the message in Validate
  // promises; change both together.
  static const RE2 re("^[a-z][a-z0-9_]{1,63}$");
  return re;
}
const RE2& paramNameRE() {
  // Looser than the skill name: capitals and a leading underscore pass, and a single character is
  // enough.
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]{0,63}$");
  return re;
}
const RE2& versionRE() {
  // Only ASCII digits count, and exactly three groups: "1.0" and "1.0.0-beta" both fail.
  static const RE2 re("^[0-9]+\\.[0-9]+\\.[0-9]+$");
  return re;
}
const RE2& permissionRE() {
  // The closing hyphen in the class is a literal one, so "catia.write" and "files:*" pass while
  // "Read" and anything with a space fail.
  static const RE2 re("^[a-z][a-z0-9_.:*-]{0,63}$");
  return re;
}

bool matches(const RE2& re, const std::string& s) { return RE2::FullMatch(s, re); }

// Builds the field path of a list entry: ("parameters", 1, "name") gives "parameters[1].name", and
// without a member ("tags", 20) gives "tags[20]".
std::string indexed(std::string_view list, std::size_t i, std::string_view member = {}) {
  std::string out(list);
  out += '[';
  out += std::to_string(i);
  out += ']';
  if (!member.empty()) out.append(".").append(member);
  return out;
}

// Trimmed, optionally lower-cased entries without empty ones and repeats, first order kept.
std::vector<std::string> cleanList(const std::vector<std::string>& in, bool lower) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : in) {
    // Trimming and lower-casing come before the repeat test, so " Alpha " and "alpha" count as one
    // entry. The set keeps its own copy of the text, which is why v can still be moved into the
    // result.
    std::string v = unicode::TrimSpace(raw);
    if (lower) v = unicode::ToLower(v);
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Decides what to_json writes: absent, non-object and empty values are all left out, so a stored
// {} does not survive a round trip through JSON.
bool presentObject(const std::optional<nlohmann::json>& v) {
  return v.has_value() && v->is_object() && !v->empty();
}

Error typeError(std::string_view field, const nlohmann::json& v, std::string_view want) {
  return errors::New("json: cannot unmarshal " + std::string(json::KindName(v)) +
                     " into field \"" + std::string(field) + "\" of type " + std::string(want));
}

// An optional object member: absent or null leaves it absent; anything but an object fails.
Error readObject(const nlohmann::json& obj, std::string_view name,
                 std::optional<nlohmann::json>& out) {
  const nlohmann::json* f = json::Field(obj, name);
  // Returning early leaves `out` untouched, whereas an empty object {} gets past here and is
  // stored as present.
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_object()) return typeError(name, *f, "object");
  out = *f;
  return {};
}

// A list of objects, each read by `each`; absent or null leaves the list empty.
template <class T, class Fn>
Error readObjects(const nlohmann::json& obj, std::string_view name, std::vector<T>& out, Fn each) {
  const nlohmann::json* f = json::Field(obj, name);
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_array()) return typeError(name, *f, "array");
  // Collected aside and moved out only at the end, so a failing entry leaves `out` as it was.
  std::vector<T> list;
  for (const nlohmann::json& item : *f) {
    T v{};
    // A null entry is not skipped: it becomes a default T, which keeps later entries at their
    // index in the body. A null parameter thus has an empty name, which Validate then reports.
    if (!item.is_null()) {
      if (!item.is_object()) return typeError(name, item, "object");
      if (Error err = each(item, v)) return err;
    }
    list.push_back(std::move(v));
  }
  out = std::move(list);
  return {};
}

}  // namespace

bool ValidStatus(std::string_view s) { return s == kDraft || s == kActive || s == kDisabled; }

bool ValidExecutorType(std::string_view s) { return s == kExecTool || s == kExecLLM; }

bool ValidParamType(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTypes = {"string", "number",  "integer",
                                                              "boolean", "array", "object"};
  for (std::string_view t : kTypes) {
    if (s == t) return true;
  }
  return false;
}

std::string Skill::ToolName() const {
  // Looks at the settings alone, not at ExecutorType, so an llm skill that also has a "tool"
  // string returns it here.
  if (!ExecutorConfig || !ExecutorConfig->is_object()) return {};
  auto it = ExecutorConfig->find("tool");
  if (it == ExecutorConfig->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// --- validation ---

std::string ValidationError::Text() const {
  return errors::JoinFields("skill geçersiz — ", Errors);
}

Error Invalid(std::vector<FieldError> fields) {
  ValidationError v{std::move(fields)};
  // The text is built first because the next line moves the fields out of v.
  std::string text = v.Text();
  return errors::Typed(std::move(v), std::move(text));
}

void Normalize(Skill& s) {
  s.Name = unicode::TrimSpace(s.Name);
  s.Description = unicode::TrimSpace(s.Description);
  s.Version = unicode::TrimSpace(s.Version);
  // Tested after trimming, so a version of blanks also gets the default. Status and executor type
  // are not trimmed: " active" stays as it is and fails in Validate.
  if (s.Version.empty()) s.Version = "1.0.0";
  if (s.Status.empty()) s.Status = std::string(kDraft);
  if (s.ExecutorType.empty()) s.ExecutorType = std::string(kExecTool);
  for (Parameter& p : s.Parameters) {
    p.Name = unicode::TrimSpace(p.Name);
    p.Description = unicode::TrimSpace(p.Description);
  }
  for (Example& e : s.Examples) e.Input = unicode::TrimSpace(e.Input);
  s.Tags = cleanList(s.Tags, true);
  s.Permissions = cleanList(s.Permissions, false);
}

std::vector<FieldError> Validate(const Skill& s) {
  std::vector<FieldError> errs;
  auto add = [&errs](std::string field, std::string msg) {
    errs.push_back({std::move(field), std::move(msg)});
  };
  // Reports an object key the store cannot keep. The path starts at `field` and leads to the
  // object holding the key, as in "inputSchema.properties".
  auto keptKeys = [&errs](const nlohmann::json& v, std::string_view field) {
    if (auto unkept = json::UnkeptKeyError(v, field)) errs.push_back(std::move(*unkept));
  };

  if (!matches(nameRE(), s.Name)) {
    add("name",
        "küçük harfle başlamalı; yalnızca küçük harf, rakam ve _ içermeli; 2-64 karakter olmalı");
  }
  if (s.Description.empty()) {
    add("description", "boş olamaz (vektör aramanın temelidir)");
  } else if (unicode::RuneCount(s.Description) > kMaxDescription) {
    add("description", "en fazla " + std::to_string(kMaxDescription) + " karakter olabilir");
  }
  if (!matches(versionRE(), s.Version)) {
    add("version", "MAJOR.MINOR.PATCH biçiminde olmalı (ör. 1.0.0)");
  }
  if (!ValidStatus(s.Status)) add("status", "draft, active veya disabled olmalı");

  // Too many parameters give this one error and no checks of the single entries, unlike examples,
  // permissions and tags below, whose entries are checked even past the limit.
  if (s.Parameters.size() > kMaxParameters) {
    add("parameters", "en fazla " + std::to_string(kMaxParameters) + " parametre olabilir");
  } else {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < s.Parameters.size(); ++i) {
      const Parameter& p = s.Parameters[i];
      // A name is remembered whether or not it matched, and a bad name reports only the
      // pattern, even when it also repeats.
      bool repeated = !seen.insert(p.Name).second;
      if (!matches(paramNameRE(), p.Name)) {
        add(indexed("parameters", i, "name"),
            "harf veya _ ile başlamalı; yalnızca harf, rakam ve _ içermeli");
      } else if (repeated) {
        add(indexed("parameters", i, "name"), unicode::Quote(p.Name) + " birden fazla kez tanımlanmış");
      }
      if (!ValidParamType(p.Type)) {
        add(indexed("parameters", i, "type"),
            "string, number, integer, boolean, array veya object olmalı");
      }
      if (unicode::RuneCount(p.Description) > kMaxParamDescription) {
        add(indexed("parameters", i, "description"), "en fazla 500 karakter olabilir");
      }
      keptKeys(p.Default, indexed("parameters", i, "default"));
    }
  }

  for (auto [field, schema] : {std::pair{"inputSchema", &s.InputSchema},
                               std::pair{"outputSchema", &s.OutputSchema}}) {
    if (!schema->has_value()) continue;
    const nlohmann::json& obj = **schema;
    // A value that is not an object gets end() here, and the tests below run left to right, so the
    // iterator is read only when it points at a member.
    auto it = obj.is_object() ? obj.find("type") : obj.end();
    if (!obj.is_object() || it == obj.end() || !it->is_string() || *it != "object") {
      add(field, "JSON Schema'nın \"type\" alanı \"object\" olmalı");
    }
    keptKeys(obj, field);
  }

  // The settings can be judged only for a known executor type, since that type picks the required
  // member. An unknown one gives just the executorType error.
  if (ValidExecutorType(s.ExecutorType)) {
    // Compares with draft instead of listing the other statuses, so a disabled skill needs its
    // settings too, and so does one with an invalid status: "Active" can yield both a status and
    // an executorConfig error.
    if (s.Status != kDraft) {
      const std::string member = s.ExecutorType == kExecTool ? "tool" : "prompt";
      bool ok = false;
      if (s.ExecutorConfig && s.ExecutorConfig->is_object()) {
        auto it = s.ExecutorConfig->find(member);
        // A member holding only blanks counts as missing.
        ok = it != s.ExecutorConfig->end() && it->is_string() &&
             !unicode::TrimSpace(it->get<std::string>()).empty();
      }
      if (!ok) {
        add("executorConfig", unicode::Quote(s.ExecutorType) + " yürütücüsü için \"" + member +
                                  "\" alanı zorunlu (taslakta zorunlu değil)");
      }
    }
  } else {
    add("executorType", "tool veya llm olmalı");
  }
  // Runs for drafts and unknown executor types as well, because the keys matter for storing the
  // settings, not for running the skill.
  if (s.ExecutorConfig) keptKeys(*s.ExecutorConfig, "executorConfig");

  if (s.Examples.size() > kMaxExamples) {
    add("examples", "en fazla " + std::to_string(kMaxExamples) + " örnek olabilir");
  }
  for (std::size_t i = 0; i < s.Examples.size(); ++i) {
    const std::string& in = s.Examples[i].Input;
    if (in.empty() || unicode::RuneCount(in) > kMaxExampleInput) {
      add(indexed("examples", i, "input"),
          "boş olamaz ve en fazla " + std::to_string(kMaxExampleInput) + " karakter olabilir");
    }
    if (s.Examples[i].Arguments)
      keptKeys(*s.Examples[i].Arguments, indexed("examples", i, "arguments"));
  }

  if (s.Permissions.size() > kMaxPermissions) {
    add("permissions", "en fazla " + std::to_string(kMaxPermissions) + " izin olabilir");
  }
  for (std::size_t i = 0; i < s.Permissions.size(); ++i) {
    if (!matches(permissionRE(), s.Permissions[i])) {
      add(indexed("permissions", i), "küçük harfle başlamalı; boşluk içermemeli (ör. catia.write)");
    }
  }

  // Repeated or empty tags are not reported here; Normalize has already dropped them.
  if (s.Tags.size() > kMaxTags) {
    add("tags", "en fazla " + std::to_string(kMaxTags) + " etiket olabilir");
  }
  for (std::size_t i = 0; i < s.Tags.size(); ++i) {
    if (unicode::RuneCount(s.Tags[i]) > kMaxTagRunes) {
      add(indexed("tags", i), "en fazla " + std::to_string(kMaxTagRunes) + " karakter olabilir");
    }
  }
  return errs;
}

// --- JSON ---

void to_json(OJ& j, const Parameter& v) {
  j = OJ::object();
  j["name"] = v.Name;
  j["type"] = v.Type;
  if (!v.Description.empty()) j["description"] = v.Description;
  if (v.Required) j["required"] = true;
  // Only null is left out: a default of false, 0 or "" is still written.
  if (!v.Default.is_null()) j["default"] = OJ(v.Default);
}

void to_json(OJ& j, const Example& v) {
  j = OJ::object();
  j["input"] = v.Input;
  if (presentObject(v.Arguments)) j["arguments"] = OJ(*v.Arguments);
}

void to_json(OJ& j, const Skill& v) {
  // An ordered object keeps insertion order, so the order of these statements is the key order of
  // the output.
  j = OJ::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["version"] = v.Version;
  j["status"] = v.Status;
  // Set before the loop so that a skill without parameters writes [] and not a missing key; the
  // examples do the same.
  j["parameters"] = OJ::array();
  for (const Parameter& p : v.Parameters) j["parameters"].push_back(OJ(p));
  if (presentObject(v.InputSchema)) j["inputSchema"] = OJ(*v.InputSchema);
  if (presentObject(v.OutputSchema)) j["outputSchema"] = OJ(*v.OutputSchema);
  j["executorType"] = v.ExecutorType;
  if (presentObject(v.ExecutorConfig)) j["executorConfig"] = OJ(*v.ExecutorConfig);
  j["examples"] = OJ::array();
  for (const Example& e : v.Examples) j["examples"].push_back(OJ(e));
  j["permissions"] = v.Permissions;
  j["tags"] = v.Tags;
  j["createdAt"] = timefmt::FormatRFC3339Nano(v.CreatedAt);
  j["updatedAt"] = timefmt::FormatRFC3339Nano(v.UpdatedAt);
}

// Only reads: neither Normalize nor Validate is called here. Times and embedding are not taken
// from the body and keep their defaults.
Result<Skill> DecodeSkill(const nlohmann::json& body) {
  if (!body.is_object()) return Fail(typeError("skill", body, "object"));
  Skill s;
  // Each key is paired with a pointer to the member it fills, so another plain text member needs
  // just one more pair.
  for (auto [name, out] : {std::pair{"id", &s.ID}, std::pair{"name", &s.Name},
                           std::pair{"description", &s.Description},
                           std::pair{"version", &s.Version}, std::pair{"status", &s.Status},
                           std::pair{"executorType", &s.ExecutorType}}) {
    if (Error err = json::Read(body, name, *out)) return Fail(err);
  }
  for (auto [name, out] : {std::pair{"inputSchema", &s.InputSchema},
                           std::pair{"outputSchema", &s.OutputSchema},
                           std::pair{"executorConfig", &s.ExecutorConfig}}) {
    if (Error err = readObject(body, name, *out)) return Fail(err);
  }
  if (Error err = json::Read(body, "permissions", s.Permissions)) return Fail(err);
  if (Error err = json::Read(body, "tags", s.Tags)) return Fail(err);
  Error err = readObjects(body, "parameters", s.Parameters,
                          [](const nlohmann::json& o, Parameter& p) -> Error {
                            if (Error e = json::Read(o, "name", p.Name)) return e;
                            if (Error e = json::Read(o, "type", p.Type)) return e;
                            if (Error e = json::Read(o, "description", p.Description)) return e;
                            if (Error e = json::Read(o, "required", p.Required)) return e;
                            return json::Read(o, "default", p.Default);
                          });
  if (err) return Fail(err);
  // A wrong type inside a nested object fails the whole body, as with "arguments" given as an
  // array.
  err = readObjects(body, "examples", s.Examples, [](const nlohmann::json& o, Example& e) {
    if (Error r = json::Read(o, "input", e.Input)) return r;
    return readObject(o, "arguments", e.Arguments);
  });
  if (err) return Fail(err);
  return s;
}

}  // namespace kuvo::skill
