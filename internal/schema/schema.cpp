/*
 * Checks a JSON value against a JSON-Schema-like description and fills in the defaults that the
 * description holds. Validate walks the schema and the value together through a Checker, which
 * collects violations in one shared list, each with the path to the value and a Turkish message.
 * ApplyDefaults is a separate pass over a copy. Neither calls the other, so a required member that
 * has a default is reported as missing unless the defaults are applied first. Keywords of an
 * unexpected kind are mostly skipped, not reported.
 */
#include "internal/schema/schema.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include <re2/re2.h>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::schema {

using nlohmann::json;

// The path is left out for a violation of the root value, whose path is empty. Here it is written
// before the message.
void to_json(nlohmann::ordered_json& j, const Violation& v) {
  j = nlohmann::ordered_json::object();
  if (!v.Path.empty()) j["path"] = v.Path;
  j["message"] = v.Message;
}

// Same members as the ordered form above, and the two have to stay in step. This json type sorts
// its keys, so "message" comes before "path".
void to_json(json& j, const Violation& v) {
  j = json::object();
  if (!v.Path.empty()) j["path"] = v.Path;
  j["message"] = v.Message;
}

namespace {

std::optional<double> asNumber(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
    return v.get<double>();
  }
  return std::nullopt;
}

// A bound keyword: a number, or a text that holds one once trimmed.
std::optional<double> bound(const json& schema, const char* key) {
  auto it = schema.find(key);
  if (it == schema.end()) return std::nullopt;
  if (it->is_string()) return kuvo::json::ParseFloat(unicode::TrimSpace(it->get_ref<const std::string&>()));
  // Any other kind, such as true or null, gives no bound, and the callers then skip the check.
  return asNumber(*it);
}

// An integer of either 64-bit range (signed, or unsigned past it, as the parser makes them), or
// a whole float where one of the two holds it exactly, from -2^63 up to below 2^64: whatever
// passes reaches a tool as a 64-bit integer unchanged. Beyond that (2^64, 1e20) no 64-bit
// integer holds it, and a reader would have to cut it.
bool isInteger(const json& v) {
  if (v.is_number_integer()) return true;  // unsigned values too
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The upper limit is strict because 2^64 - 1 has no double of its own and would round to 2^64,
    // which must be refused. 5.0 passes and 5.5 fails on the trunc comparison.
    return std::isfinite(d) && d >= -9223372036854775808.0 && d < 18446744073709551616.0 &&
           std::trunc(d) == d;
  }
  return false;
}

// A type name that is not known accepts any value, so it never causes a violation.
bool typeAccepts(std::string_view name, const json& v) {
  if (name == "null") return v.is_null();
  if (name == "boolean") return v.is_boolean();
  if (name == "string") return v.is_string();
  if (name == "number") return v.is_number();
  if (name == "integer") return isInteger(v);
  if (name == "object") return v.is_object();
  if (name == "array") return v.is_array();
  return true;
}

// Integers and floats share one name, so 1.5 checked against "integer" is reported as "tipi
// integer olmalı (alınan: number)".
std::string_view kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "bilinmeyen";
  }
}

// Whether the value has a JSON form: every number in it is finite.
bool encodable(const json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    // Iterating over an object yields its member values, so one loop serves lists and objects. An
    // empty one is encodable.
    for (const auto& e : v) {
      if (!encodable(e)) return false;
    }
  }
  return true;
}

// How a message of the validator writes a null among the values it lists, as the messages
// have always read.
constexpr std::string_view kNil = "<nil>";

// The root path is empty, so a top-level key gets no leading dot: "" and "a" give "a", then "a"
// and "b" give "a.b".
std::string joinKey(const std::string& parent, const std::string& key) {
  if (parent.empty()) return key;
  return parent + "." + key;
}

// Recursive walk that appends to the caller's list, which must outlive the checker. Violations
// come out in the order of the walk.
class Checker {
 public:
  explicit Checker(std::vector<Violation>& out) : out_(out) {}

  void validate(const json* schema, const json& value, const std::string& path) {
    // A schema that is not an object accepts everything.
    if (schema == nullptr || !schema->is_object()) return;
    // A value of the wrong type gets that one violation, without follow-up messages about its
    // length, members or range.
    if (!checkType(*schema, value, path)) return;
    checkEnum(*schema, value, path);
    if (value.is_string()) {
      checkText(*schema, value.get_ref<const std::string&>(), path);
    } else if (value.is_array()) {
      checkList(*schema, value, path);
    } else if (value.is_object()) {
      checkObject(*schema, value, path);
    }
    // Both limits are inclusive: a value equal to the minimum or the maximum passes.
    if (auto n = asNumber(value)) {
      if (auto lo = bound(*schema, "minimum"); lo && *n < *lo) {
        add(path, "en az " + kuvo::json::FormatPlainFloat(*lo) + " olmalı");
      }
      if (auto hi = bound(*schema, "maximum"); hi && *n > *hi) {
        add(path, "en fazla " + kuvo::json::FormatPlainFloat(*hi) + " olmalı");
      }
    }
  }

 private:
  void add(const std::string& path, std::string message) {
    out_.push_back(Violation{path, std::move(message)});
  }

  // False when the value has the wrong type; nothing more is checked for it then.
  bool checkType(const json& schema, const json& value, const std::string& path) {
    auto it = schema.find("type");
    if (it == schema.end()) return true;
    std::string expected;
    bool ok = false;
    if (it->is_string()) {
      expected = it->get<std::string>();
      ok = typeAccepts(expected, value);
    } else if (it->is_array()) {
      bool first = true;
      // Goes on after a match, since the message needs the full list of types. Members that are
      // not texts are listed but accept nothing.
      for (const auto& member : *it) {
        if (!first) expected += " veya ";
        first = false;
        expected += kuvo::json::PlainText(member, kNil);
        if (member.is_string() && typeAccepts(member.get_ref<const std::string&>(), value)) {
          ok = true;
        }
      }
    } else {
      // A "type" that is neither a text nor a list does not restrict the value.
      return true;
    }
    if (ok) return true;
    add(path, "tipi " + expected + " olmalı (alınan: " + std::string(kindName(value)) + ")");
    return false;
  }

  void checkEnum(const json& schema, const json& value, const std::string& path) {
    auto it = schema.find("enum");
    if (it == schema.end() || !it->is_array() || it->empty()) return;
    // Values are compared by their encoded text. One that holds a non-finite number has no such
    // text and so matches no member.
    std::optional<std::string> encoded;
    if (encodable(value)) encoded = kuvo::json::Encode(value);
    std::string listed;
    bool found = false;
    bool first = true;
    for (const auto& member : *it) {
      bool can = encodable(member);
      // A member without a JSON form is still listed in the message, though it can't match.
      std::string text = can ? kuvo::json::Encode(member) : kuvo::json::PlainText(member, kNil);
      if (encoded && can && text == *encoded) found = true;
      if (!first) listed += ", ";
      first = false;
      listed += text;
    }
    if (!found) add(path, "şu değerlerden biri olmalı: " + listed);
  }

  void checkText(const json& schema, const std::string& text, const std::string& path) {
    // Length is counted in code points, not bytes, so "ş" counts as 1 although it takes 2 bytes in
    // UTF-8.
    double n = static_cast<double>(unicode::RuneCount(text));
    if (auto lo = bound(schema, "minLength"); lo && *lo > n) {
      add(path, "en az " + kuvo::json::FormatPlainFloat(*lo) + " karakter olmalı");
    }
    if (auto hi = bound(schema, "maxLength"); hi && n > *hi) {
      add(path, "en fazla " + kuvo::json::FormatPlainFloat(*hi) + " karakter olmalı");
    }
    auto it = schema.find("pattern");
    if (it != schema.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      const std::string& pattern = it->get_ref<const std::string&>();
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2 re(pattern, opts);
      // A pattern that RE2 can't compile, such as one with a lookahead, is skipped. PartialMatch
      // is not anchored: "b" matches "abc", so a pattern for the whole text needs ^ and $.
      if (re.ok() && !RE2::PartialMatch(text, re)) {
        add(path, unicode::Quote(pattern) + " desenine uymuyor");
      }
    }
  }

  void checkList(const json& schema, const json& list, const std::string& path) {
    double n = static_cast<double>(list.size());
    if (auto lo = bound(schema, "minItems"); lo && *lo > n) {
      add(path, "en az " + kuvo::json::FormatPlainFloat(*lo) + " öğe olmalı");
    }
    if (auto hi = bound(schema, "maxItems"); hi && n > *hi) {
      add(path, "en fazla " + kuvo::json::FormatPlainFloat(*hi) + " öğe olmalı");
    }
    auto it = schema.find("items");
    if (it == schema.end() || !it->is_object()) return;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The index is added to the list's own path, giving for example "tags[2]", and a member
      // inside that item becomes "tags[2].name".
      validate(&*it, list[i], path + "[" + std::to_string(i) + "]");
    }
  }

  void checkObject(const json& schema, const json& obj, const std::string& path) {
    const json* props = nullptr;
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
      props = &*it;
    }
    bool closed = false;
    if (auto it = schema.find("additionalProperties"); it != schema.end() && it->is_boolean()) {
      // Only the boolean false closes the object. Without it, keys that have no schema pass
      // unchecked.
      closed = !it->get<bool>();
    }
    // Present keys and missing required ones, visited together in byte order.
    std::set<std::string> keys;
    for (const auto& [k, _] : obj.items()) keys.insert(k);
    if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
      for (const auto& name : *it) {
        if (name.is_string()) keys.insert(name.get<std::string>());
      }
    }
    for (const std::string& key : keys) {
      std::string at = joinKey(path, key);
      auto present = obj.find(key);
      // Only a required name can be absent here, as the other keys came from the object itself. A
      // key that holds null counts as present.
      if (present == obj.end()) {
        add(at, "zorunlu alan");
        continue;
      }
      const json* sub = nullptr;
      if (props != nullptr) {
        if (auto p = props->find(key); p != props->end() && p->is_object()) sub = &*p;
      }
      if (sub != nullptr) {
        validate(sub, *present, at);
      } else if (closed) {
        add(at, "tanımsız alan");
      }
    }
  }

  std::vector<Violation>& out_;
};

// A default replaces a member that is missing or null; a null without a default stays. Nested
// objects are filled only where they already exist. If n has default 5 and o.k has default 1,
// {"n":null,"o":{}} becomes {"n":5,"o":{"k":1}}, while {} becomes just {"n":5}. Lists are not
// entered.
void fillDefaults(const json& schema, json& obj) {
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return;
  for (const auto& [name, sub] : props->items()) {
    if (!sub.is_object()) continue;
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) {
      if (auto d = sub.find("default"); d != sub.end()) obj[name] = *d;
    } else if (it->is_object()) {
      fillDefaults(sub, *it);
    }
  }
}

}  // namespace

// An empty result means that no check failed.
std::vector<Violation> Validate(const json& schema, const json& value) {
  std::vector<Violation> out;
  Checker(out).validate(&schema, value, "");
  return out;
}

// The input stays untouched. A value that is not an object is returned as it is, even if the
// schema itself has a default.
json ApplyDefaults(const json& schema, const json& value) {
  if (!value.is_object()) return value;
  json copy = value;
  if (schema.is_object()) fillDefaults(schema, copy);
  return copy;
}

}  // namespace kuvo::schema
