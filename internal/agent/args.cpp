/*
 * Turns loosely written JSON arguments into the JSON types that a schema names, one top-level
 * property at a time. normalizeArgsInPlace runs normalizeArgs first, which copies the arguments
 * and passes the properties that have a schema to coerceValue, and then cleans the "path" of "fs."
 * tools. coerceValue answers nullopt for "leave it", so a text that cannot be read goes through
 * unchanged instead of failing the call. Numbers in text pass through looseNumberText on both
 * routes, the exact integer and the double.
 */
#include "internal/agent/args.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

// A text that means true or false when a boolean is expected.
std::optional<bool> boolWord(std::string_view text) {
  // "HAYIR" lowers to "hayir" with a dotted i, so the list of false words needs that spelling next
  // to "hayır".
  const std::string w = unicode::ToLower(unicode::TrimSpace(text));
  for (const char* t : {"1", "on", "yes", "var", "evet", "true"}) {
    if (w == t) return true;
  }
  for (const char* f : {"0", "no", "off", "yok", "false", "hayir", "hayır"}) {
    if (w == f) return false;
  }
  return std::nullopt;
}

// A number truncated towards zero, kept an integer when it fits one.
nlohmann::json truncated(double v) {
  const double t = std::trunc(v);
  // The upper bound is a strict less-than because the largest int64, 2^63 - 1, has no exact
  // double, and casting a double outside the range is undefined behaviour. -7.9 truncates to -7
  // and comes back as an integer.
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
    return static_cast<std::int64_t>(t);
  }
  return t;
}

// The JSON value of the text when it reads as the wanted kind (object or array), its keys the
// ones the model wrote made keepable, as those of the arguments around it are.
std::optional<nlohmann::json> parsedAs(std::string_view text, bool want_object) {
  auto parsed = json::ParseKeepable(unicode::TrimSpace(text));
  if (!parsed) return std::nullopt;
  // Valid JSON of the other kind is refused as well: "[1]" where an object is wanted stays a text.
  if (want_object ? !parsed->is_object() : !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

// The view points into prop's own string, so prop must outlive it. A "type" that is missing or not
// a string, such as a list of types, gives an empty view, which matches no branch of coerceValue.
std::string_view propType(const nlohmann::json& prop) {
  auto it = prop.find("type");
  if (it == prop.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// A loosely written number as a strict one: blanks and "%" gone, and the thousands separators of
// either convention gone with the decimal comma made a point. "1.250,50" -> "1250.50".
std::string looseNumberText(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '%') s.push_back(c);
  }
  const auto last_dot = s.rfind('.');
  const auto last_comma = s.rfind(',');
  const bool has_dot = last_dot != std::string::npos;
  const bool has_comma = last_comma != std::string::npos;
  // A separator at index 1..3 with exactly three characters after it groups thousands.
  auto groups_thousands = [&](std::size_t pos) {
    // "2,500" has its comma at 1 with three characters behind it, so it groups; "12,5" has one
    // character behind it, so its comma is decimal.
    return pos >= 1 && pos <= 3 && s.size() - pos - 1 == 3;
  };
  if (has_comma && !has_dot) {
    if (groups_thousands(last_comma)) {
      s.erase(last_comma, 1);
    } else {
      // Just the last comma becomes a point: "12,345,678" turns into "12,345.678", which
      // ParseFloat then refuses.
      s[last_comma] = '.';
    }
  } else if (has_comma && has_dot) {
    std::string t;
    t.reserve(s.size());
    // When both occur, the later one is the decimal mark: "1.250,50" becomes "1250.50", and
    // "1,234.56" becomes "1234.56".
    if (last_comma > last_dot) {
      for (char c : s) {
        if (c == '.') continue;
        t.push_back(c == ',' ? '.' : c);
      }
    } else {
      for (char c : s) {
        if (c != ',') t.push_back(c);
      }
    }
    s = std::move(t);
  } else if (has_dot && groups_thousands(last_dot)) {
    s.erase(last_dot, 1);
  }
  return s;
}

// A loosely written whole number, a zero fraction included ("9.007.199.254.740.993,00"), as the
// exact integer it holds, where it fits one: a double would turn 9007199254740993 into
// 9007199254740992.
std::optional<nlohmann::json> looseInteger(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = unicode::TrimSpace(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return json::ParseWholeNumber(looseNumberText(text));
}

}  // namespace

std::optional<double> parseLooseFloat(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return json::ParseFloat(looseNumberText(text));
}

std::optional<double> toFloat(const nlohmann::json& value) {
  if (value.is_string()) {
    return parseLooseFloat(unicode::TrimSpace(value.get_ref<const std::string&>()));
  }
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::optional<nlohmann::json> coerceValue(const nlohmann::json& prop,
                                          const nlohmann::json& value) {
  const std::string_view type = propType(prop);
  if (type == "number" || type == "integer") {
    // A number stays as it is even when it has a fraction and an integer is wanted, so 7.9 is not
    // cut to 7 here; the text "7,9" is.
    if (value.is_number()) return std::nullopt;
    // Must come before toFloat, whose double cannot hold every integer past 2^53.
    if (auto exact = looseInteger(value)) return exact;
    auto f = toFloat(value);
    if (!f) return std::nullopt;
    if (type == "integer") return truncated(*f);
    return nlohmann::json(*f);
  }
  if (type == "string") {
    if (value.is_number_integer()) {
      // The unsigned case is kept apart so that values above the int64 maximum do not print as
      // negative.
      return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                        : std::to_string(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
      const double d = value.get<double>();
      return json::FormatPlainFloat(d);
    }
    if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
    return std::nullopt;
  }
  if (type == "boolean") {
    if (value.is_boolean()) return std::nullopt;
    if (value.is_number()) return nlohmann::json(value.get<double>() != 0);
    if (value.is_string()) {
      if (auto b = boolWord(value.get_ref<const std::string&>())) return nlohmann::json(*b);
    }
    return std::nullopt;
  }
  if (type == "object" || type == "array") {
    if (!value.is_string()) return std::nullopt;
    return parsedAs(value.get_ref<const std::string&>(), type == "object");
  }
  return std::nullopt;
}

nlohmann::json normalizeArgs(const nlohmann::json* schema, const nlohmann::json& args,
                             bool* changed) {
  if (changed) *changed = false;
  if (!args.is_object() || args.empty() || schema == nullptr || !schema->is_object()) {
    return args;
  }
  auto props = schema->find("properties");
  if (props == schema->end() || !props->is_object() || props->empty()) return args;
  // Coercion writes into this copy, since the caller's args must stay untouched. Values are
  // replaced under their existing keys, so the loop over the items stays valid.
  nlohmann::json out = args;
  bool any = false;
  for (auto& [name, value] : out.items()) {
    auto prop = props->find(name);
    if (prop == props->end() || !prop->is_object()) continue;
    if (auto coerced = coerceValue(*prop, value)) {
      value = std::move(*coerced);
      any = true;
    }
  }
  if (!any) return args;
  if (changed) *changed = true;
  return out;
}

std::string normalizePath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Backslashes are already slashes here, so "data\tools\x" matches the prefixes below. v views
  // the trimmed p, which must not be modified while v is in use.
  std::string_view v = p = unicode::TrimSpace(p);
  if (v.starts_with("data/tools/")) {
    v.remove_prefix(std::string_view("data/tools/").size());
  } else if (v.starts_with("./data/tools/")) {
    v.remove_prefix(std::string_view("./data/tools/").size());
  }
  // Runs after the root prefix is gone, so one "./" and then one "/" left at the front are dropped
  // too: "./x.txt" becomes "x.txt".
  if (v.starts_with("./")) v.remove_prefix(2);
  if (v.starts_with("/")) v.remove_prefix(1);
  return unicode::TrimSpace(v);
}

nlohmann::json normalizeArgsInPlace(std::string_view tool, const nlohmann::json* schema,
                                    const nlohmann::json& args, bool* changed) {
  bool coerced = false;
  nlohmann::json out = normalizeArgs(schema, args, &coerced);
  if (changed) *changed = coerced;
  if (!tool.starts_with("fs.") || !out.is_object()) return out;
  auto it = out.find("path");
  if (it == out.end() || !it->is_string()) return out;
  const std::string& given = it->get_ref<const std::string&>();
  std::string cleaned = normalizePath(given);
  // given refers to the string inside out, so the comparison has to happen before the assignment
  // below replaces it. An already clean path leaves changed as the coercion set it.
  if (cleaned == given) return out;
  *it = std::move(cleaned);
  if (changed) *changed = true;
  return out;
}

}  // namespace kuvo::agent
