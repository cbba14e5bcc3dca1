/*
 * Cleans, checks, encodes and decodes tool records, marks handlers with properties that can be
 * asked for later, and builds the typed errors of tool calls. DecodeTool turns JSON into a record
 * without judging its values; Normalize trims them and fills in defaults; Validate lists what is
 * still wrong, and NewValidationError makes one error of such a list. Normalize has to run before
 * Validate, since an empty version or an upper-case permission passes only after it. Handlers are
 * marked by wrapping them in a private type that is looked up again by type. A failed call keeps
 * its cause, whose chain decides whether it is retryable.
 */
#include "internal/tool/tool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool {

namespace {

// Both the set of permissions Validate accepts and the order cleanList sorts them in. A name added
// here also needs a higher kMaxPermissions and a change to the list written out in Validate's
// message.
constexpr std::array<std::string_view, 5> kPermissionOrder = {"read", "write", "execute",
                                                              "delete", "system"};

// Title, description and tag lengths are counted in runes, schema and config sizes in bytes of
// encoded JSON, so a 120-rune title may take more than 120 bytes.
constexpr std::size_t kMaxTitle = 120;
constexpr std::size_t kMaxDescription = 2000;
constexpr std::size_t kMaxSchemaBytes = 8000;
constexpr std::size_t kMaxPermissions = 5;
constexpr std::int64_t kMaxTimeoutMs = 300000;
constexpr std::int64_t kDefaultTimeoutMs = 30000;
constexpr std::int64_t kMaxRetries = 4;
constexpr std::size_t kMaxTags = 20;
constexpr std::size_t kMaxTagLen = 32;
constexpr std::size_t kMaxConfigBytes = 4000;

// The position in kPermissionOrder, or its size for an unknown name: cleanList then sorts that
// name last and Validate refuses it. The match is exact, so "Write" is unknown until cleanList has
// lower-cased it.
std::size_t permissionRank(std::string_view s) {
  for (std::size_t i = 0; i < kPermissionOrder.size(); ++i) {
    if (kPermissionOrder[i] == s) return i;
  }
  return kPermissionOrder.size();
}

// Trimmed, lower-cased, empty entries and later repeats dropped, permission names first in
// their fixed order and everything else after them in byte order.
std::vector<std::string> cleanList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : in) {
    std::string v = unicode::ToLower(unicode::TrimSpace(raw));
    // The set sees the cleaned value, so " READ" after "read" counts as a repeat and the first one
    // keeps its place.
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  // Tags go through here too, so a tag spelled like a permission also moves to the front: {"zeta",
  // " Write", "read", "alpha"} becomes read, write, alpha, zeta.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    std::size_t ra = permissionRank(a), rb = permissionRank(b);
    if (ra != rb) return ra < rb;
    // Two known names of equal rank are the same name; answering false keeps the comparison a
    // strict ordering.
    if (ra < kPermissionOrder.size()) return false;
    return a < b;
  });
  return out;
}

bool isLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One to four segments joined by ".", each a lower-case ASCII letter followed by up to 63
// lower-case letters, digits or "_".
bool validName(std::string_view name) {
  int segments = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view seg =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty() || seg.size() > 64 || !isLowerAlpha(seg[0])) return false;
    for (char c : seg.substr(1)) {
      if (!isLowerAlpha(c) && !isDigit(c) && c != '_') return false;
    }
    if (++segments > 4) return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals name.size(); substr allows that and gives an empty
    // segment, so "catia." is refused on the next pass, as an empty name is on the first.
    start = dot + 1;
  }
}

// Three runs of ASCII digits joined by dots, nothing else.
bool validVersion(std::string_view v) {
  int parts = 0;
  std::size_t run = 0;
  for (char c : v) {
    if (isDigit(c)) {
      ++run;
    } else if (c == '.') {
      if (run == 0 || ++parts > 2) return false;
      run = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && run > 0;
}

// Looks for NaN and infinities at any depth; iterating an object visits its member values. jsonLen
// relies on this before it encodes.
bool finite(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!finite(e)) return false;
    }
  }
  return true;
}

// A null schema means none was given and passes. The checks below don't stop at the first failure,
// so one schema can add several errors under the same field.
void checkSchema(const char* field, const nlohmann::json& schema, std::vector<FieldError>& out) {
  if (schema.is_null()) return;
  const nlohmann::json* type = nullptr;
  if (schema.is_object()) {
    if (auto it = schema.find("type"); it != schema.end()) type = &*it;
  }
  // A schema that is not an object leaves type null and is reported here as well; the null test
  // must come first, as the later ones dereference it.
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "object") {
    out.push_back({field, "JSON Schema'nın \"type\" alanı \"object\" olmalı"});
  }
  if (jsonLen(schema) > kMaxSchemaBytes) {
    out.push_back({field, "şema çok büyük (en fazla " + std::to_string(kMaxSchemaBytes) +
                              " bayt)"});
  }
  if (auto unkept = kuvo::json::UnkeptKeyError(schema, field)) out.push_back(std::move(*unkept));
}

std::string joinUIValues() {
  std::string s;
  for (std::string_view v : UIValues::kValues) {
    if (!s.empty()) s += ", ";
    s += v;
  }
  return s;
}

Error typeError(std::string_view field, const nlohmann::json& v, std::string_view type) {
  return errors::New("json: cannot unmarshal " + std::string(kuvo::json::KindName(v)) +
                     " into field " + unicode::Quote(field) + " of type " + std::string(type));
}

// An object member: absent or null leaves out null, an object is copied, anything else is
// a type error.
Error readObject(const nlohmann::json& j, std::string_view name, nlohmann::json& out) {
  const nlohmann::json* f = kuvo::json::Field(j, name);
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_object()) return typeError(name, *f, "object");
  out = *f;
  return {};
}

// Starts from the value already in out, so a member that Read leaves untouched keeps the record's
// default. Unknown texts are accepted here and left for Validate to refuse.
template <class V>
Error readText(const nlohmann::json& j, std::string_view name, TextValue<V>& out) {
  std::string s = out.str();
  if (Error err = kuvo::json::Read(j, name, s)) return err;
  out = TextValue<V>(std::move(s));
  return {};
}

// An empty string counts as no time and leaves out unchanged; a text that fails to parse is
// reported with the field's name around the parser's error.
Error readTime(const nlohmann::json& j, std::string_view name, timefmt::Time& out) {
  std::string s;
  if (Error err = kuvo::json::Read(j, name, s)) return err;
  if (s.empty()) return {};
  auto t = timefmt::ParseRFC3339(s);
  if (!t) return errors::Wrap(t.error(), "json: field " + unicode::Quote(name));
  out = *t;
  return {};
}

}  // namespace

namespace {

// Adds no behaviour to the call; its type alone is the mark that IsNonBlocking looks for.
struct nonBlockingHandler {
  Handler inner;
  Result<nlohmann::json> operator()(const Context& ctx, const Tool& tool,
                                    const nlohmann::json& input) const {
    return inner(ctx, tool, input);
  }
};

}  // namespace

// An empty handler is handed back as it is, because wrapping it would make it look set. One
// already marked is not wrapped twice.
Handler NonBlocking(Handler h) {
  if (!h || IsNonBlocking(h)) return h;
  return nonBlockingHandler{std::move(h)};
}

// Sees the outermost wrapper only: a marked handler that is then passed through StoreBound no
// longer answers true here.
bool IsNonBlocking(const Handler& h) { return h.target<nonBlockingHandler>() != nullptr; }

namespace {

// Carries the bound beside the handler for StoreBoundOf to read; the call itself does not apply
// it.
struct storeBoundHandler {
  Handler inner;
  std::chrono::nanoseconds within;
  Result<nlohmann::json> operator()(const Context& ctx, const Tool& tool,
                                    const nlohmann::json& input) const {
    return inner(ctx, tool, input);
  }
};

}  // namespace

// A zero or negative bound changes nothing, so a handler bound earlier keeps its old one.
// Otherwise the new bound replaces the old instead of nesting: binding f to 2 s and then to 5 s
// gives f with 5 s.
Handler StoreBound(Handler h, std::chrono::nanoseconds within) {
  if (!h || within <= std::chrono::nanoseconds::zero()) return h;
  // bound points into h itself; std::function's copy assignment finishes copying inner before it
  // releases the old target.
  if (const auto* bound = h.target<storeBoundHandler>()) h = bound->inner;
  return storeBoundHandler{std::move(h), within};
}

std::optional<std::chrono::nanoseconds> StoreBoundOf(const Handler& h) {
  if (const auto* bound = h.target<storeBoundHandler>()) return bound->within;
  return std::nullopt;
}

// The copy's Config is an object even where the original's is null, so its users can look up
// members without a null check. to_json writes neither form.
Tool Tool::Clone() const {
  Tool c = *this;  // nlohmann values and vectors copy deeply
  if (c.Config.is_null()) c.Config = nlohmann::json::object();
  return c;
}

// Fills in only what is empty or zero; a wrong value, such as a negative timeout, stays as it is
// for Validate to report.
void Normalize(Tool& t) {
  t.Name = unicode::TrimSpace(t.Name);
  t.Title = unicode::TrimSpace(t.Title);
  t.Description = unicode::TrimSpace(t.Description);
  t.Version = unicode::TrimSpace(t.Version);
  // Tested after the trim, so a version of blanks also becomes 1.0.0.
  if (t.Version.empty()) t.Version = "1.0.0";
  if (t.Status.empty()) t.Status = kStatusEnabled;
  if (t.Kind.empty()) t.Kind = kKindCustom;
  if (t.UI.empty()) t.UI = kUIAuto;
  if (t.Risk.empty()) t.Risk = kRiskLow;
  if (t.TimeoutMs == 0) t.TimeoutMs = kDefaultTimeoutMs;
  t.Permissions = cleanList(t.Permissions);
  t.Tags = cleanList(t.Tags);
}

// Collects every problem instead of stopping at the first; an empty result means the record is
// valid. It changes nothing, so defaults must already be in place.
std::vector<FieldError> Validate(const Tool& t) {
  std::vector<FieldError> out;
  auto add = [&](std::string field, std::string message) {
    out.push_back({std::move(field), std::move(message)});
  };
  if (!validName(t.Name)) {
    add("name",
        "küçük harfle başlamalı; noktayla ayrılmış bölümlerden oluşmalı (ör. "
        "catia.create_plane)");
  }
  if (unicode::RuneCount(t.Title) > kMaxTitle) {
    add("title", "en fazla " + std::to_string(kMaxTitle) + " karakter olabilir");
  }
  if (t.Description.empty()) {
    add("description", "boş olamaz (LLM tool listesinde görünür)");
  } else if (unicode::RuneCount(t.Description) > kMaxDescription) {
    add("description", "en fazla " + std::to_string(kMaxDescription) + " karakter olabilir");
  }
  if (!validVersion(t.Version)) add("version", "MAJOR.MINOR.PATCH biçiminde olmalı (ör. 1.0.0)");
  if (!t.Status.Valid()) add("status", "enabled veya disabled olmalı");
  if (!t.Kind.Valid()) add("kind", "builtin, custom veya http olmalı");
  if (!t.UI.Valid()) add("ui", "şunlardan biri olmalı: " + joinUIValues());
  if (!t.Risk.Valid()) add("risk", "low, medium, high veya critical olmalı");
  checkSchema("inputSchema", t.InputSchema, out);
  checkSchema("outputSchema", t.OutputSchema, out);
  if (t.Permissions.size() > kMaxPermissions) {
    add("permissions", "en fazla " + std::to_string(kMaxPermissions) + " izin olabilir");
  }
  for (std::size_t i = 0; i < t.Permissions.size(); ++i) {
    // The index in the field name refers to the list as it stands now, which after Normalize is
    // the sorted one and not the caller's order.
    if (permissionRank(t.Permissions[i]) == kPermissionOrder.size()) {
      add("permissions[" + std::to_string(i) + "]",
          "bilinmeyen izin " + unicode::Quote(t.Permissions[i]) +
              " (read, write, execute, delete, system)");
    }
  }
  if (t.TimeoutMs < 0) {
    add("timeoutMs", "negatif olamaz");
  } else if (t.TimeoutMs > kMaxTimeoutMs) {
    add("timeoutMs", "en fazla " + std::to_string(kMaxTimeoutMs) + " ms olabilir");
  }
  if (t.Retry.MaxAttempts < 0 || t.Retry.MaxAttempts > kMaxRetries) {
    add("retry.maxAttempts", "0 ile " + std::to_string(kMaxRetries) + " arasında olmalı");
  }
  if (t.Retry.BackoffMs < 0) add("retry.backoffMs", "negatif olamaz");
  if (t.Tags.size() > kMaxTags) {
    add("tags", "en fazla " + std::to_string(kMaxTags) + " etiket olabilir");
  }
  for (std::size_t i = 0; i < t.Tags.size(); ++i) {
    if (unicode::RuneCount(t.Tags[i]) > kMaxTagLen) {
      add("tags[" + std::to_string(i) + "]",
          "en fazla " + std::to_string(kMaxTagLen) + " karakter olabilir");
    }
  }
  if (!t.Config.is_null() && jsonLen(t.Config) > kMaxConfigBytes) {
    add("config", "çok büyük (en fazla " + std::to_string(kMaxConfigBytes) + " bayt)");
  }
  if (auto unkept = kuvo::json::UnkeptKeyError(t.Config, "config"))
    out.push_back(std::move(*unkept));
  return out;
}

// The length of the encoded JSON in bytes. A value holding NaN or infinity gets the largest
// size_t, so it fails every size limit here and is reported as too large.
std::size_t jsonLen(const nlohmann::json& v) {
  if (!finite(v)) return std::numeric_limits<std::size_t>::max();
  return kuvo::json::Encode(v).size();
}

// An ordered_json keeps members in the order they are assigned, so the order of these lines is the
// order of the output. Empty optional members are left out, while permissions, tags and retry are
// written even when empty, retry then as {}.
void to_json(nlohmann::ordered_json& j, const Tool& t) {
  j = nlohmann::ordered_json::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  if (!t.Title.empty()) j["title"] = t.Title;
  j["description"] = t.Description;
  j["version"] = t.Version;
  j["status"] = t.Status.str();
  j["kind"] = t.Kind.str();
  if (!t.InputSchema.is_null()) j["inputSchema"] = t.InputSchema;
  if (!t.OutputSchema.is_null()) j["outputSchema"] = t.OutputSchema;
  if (!t.UI.empty()) j["ui"] = t.UI.str();
  j["permissions"] = t.Permissions;
  j["risk"] = t.Risk.str();
  if (t.TimeoutMs != 0) j["timeoutMs"] = t.TimeoutMs;
  auto retry = nlohmann::ordered_json::object();
  if (t.Retry.MaxAttempts != 0) retry["maxAttempts"] = t.Retry.MaxAttempts;
  if (t.Retry.BackoffMs != 0) retry["backoffMs"] = t.Retry.BackoffMs;
  j["retry"] = std::move(retry);
  if (t.Config.is_object() && !t.Config.empty()) j["config"] = t.Config;
  j["tags"] = t.Tags;
  if (t.Builtin) j["builtin"] = true;
  j["createdAt"] = timefmt::FormatRFC3339Nano(t.CreatedAt);
  j["updatedAt"] = timefmt::FormatRFC3339Nano(t.UpdatedAt);
}

// Reads the member names to_json writes, but neither normalizes nor validates; that is left to the
// caller.
Result<Tool> DecodeTool(const nlohmann::json& j) {
  if (!j.is_object()) {
    return Fail(errors::New("json: cannot unmarshal " + std::string(kuvo::json::KindName(j)) +
                            " into a tool"));
  }
  Tool t;
  Error err;
  // Keeps the first error only. The argument is evaluated before the call, so later members are
  // still read after a failure: with both name and tags of the wrong type, the error for name is
  // returned.
  auto step = [&](Error e) {
    if (!err) err = std::move(e);
  };
  step(kuvo::json::Read(j, "id", t.ID));
  step(kuvo::json::Read(j, "name", t.Name));
  step(kuvo::json::Read(j, "title", t.Title));
  step(kuvo::json::Read(j, "description", t.Description));
  step(kuvo::json::Read(j, "version", t.Version));
  step(readText(j, "status", t.Status));
  step(readText(j, "kind", t.Kind));
  step(readObject(j, "inputSchema", t.InputSchema));
  step(readObject(j, "outputSchema", t.OutputSchema));
  step(readText(j, "ui", t.UI));
  step(kuvo::json::Read(j, "permissions", t.Permissions));
  step(readText(j, "risk", t.Risk));
  step(kuvo::json::Read(j, "timeoutMs", t.TimeoutMs));
  // A null retry is treated like an absent one and leaves the defaults; any other non-object is a
  // type error.
  if (const nlohmann::json* r = kuvo::json::Field(j, "retry"); r != nullptr && !r->is_null()) {
    if (!r->is_object()) {
      step(typeError("retry", *r, "object"));
    } else {
      step(kuvo::json::Read(*r, "maxAttempts", t.Retry.MaxAttempts));
      step(kuvo::json::Read(*r, "backoffMs", t.Retry.BackoffMs));
    }
  }
  step(readObject(j, "config", t.Config));
  step(kuvo::json::Read(j, "tags", t.Tags));
  step(kuvo::json::Read(j, "builtin", t.Builtin));
  step(readTime(j, "createdAt", t.CreatedAt));
  step(readTime(j, "updatedAt", t.UpdatedAt));
  if (err) return Fail(err);
  return t;
}

std::string ValidationError::Error() const {
  return errors::JoinFields("tool geçersiz — ", Errors);
}

// Gives only the number of errors; the details stay in Errors for whoever unpacks the typed error.
std::string InputError::Error() const {
  return "tool " + unicode::Quote(Tool) + " girdisi geçersiz: " + std::to_string(Errors.size()) +
         " hata";
}

// A given reason hides the cause's message; the cause is used when the reason is empty, and
// "<nil>" when there is neither.
std::string FailedError::Error() const {
  std::string head = "tool " + unicode::Quote(Tool) + " başarısız: ";
  if (!Reason.empty()) return head + Reason;
  return head + (cause ? cause.Message() : std::string("<nil>"));
}

// Walks from the cause inwards and lets the first RetryHint decide, so an outer hint overrides a
// deeper one. Payloads of other types are passed over, and a chain without a hint is not
// retryable.
bool FailedError::Retryable() const {
  // Qualified because inside this class plain Error names the member function.
  for (kuvo::Error e = cause; e; e = e.Cause()) {
    const std::any* p = e.Payload();
    if (p == nullptr || !p->has_value()) continue;
    if (const RetryHint* hint = std::any_cast<RetryHint>(p)) return hint->retryable;
  }
  return false;
}

Error NewValidationError(std::vector<FieldError> errs) {
  ValidationError v{std::move(errs)};
  // Built before the call below: v is moved there, and the order in which arguments are evaluated
  // is not fixed.
  std::string msg = v.Error();
  return errors::Typed(std::move(v), std::move(msg));
}

Error NewInputError(std::string tool, std::vector<FieldError> errs) {
  InputError v{std::move(tool), std::move(errs)};
  std::string msg = v.Error();
  return errors::Typed(std::move(v), std::move(msg));
}

// The cause goes in twice: a copy inside FailedError, which Error and Retryable read, and the
// original as the cause of the new error, so that the chain continues past it.
Error NewFailedError(std::string tool, std::string reason, Error cause) {
  FailedError f{std::move(tool), std::move(reason), cause};
  std::string msg = f.Error();
  return errors::Typed(std::move(f), std::move(msg), std::move(cause));
}

// Puts a retry hint around err and keeps its message. Passed as the cause to NewFailedError, it
// makes that failure's Retryable return true, whatever hints lie deeper.
Error RetryableError(Error err) {
  std::string msg = err ? err.Message() : std::string();
  return errors::Typed(RetryHint{true}, std::move(msg), std::move(err));
}

}  // namespace kuvo::tool
