#include "internal/workflow/values.hpp"

#include "internal/workflow/workflow.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <re2/re2.h>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::workflow {
namespace {

using json = nlohmann::json;

// Compiled once and shared by every run; RE2 is safe for concurrent matching.
const RE2& placeholderRE() {
  static const RE2 re(R"(\{\{\s*([A-Za-z0-9_.\-]+)\s*\}\})");
  return re;
}

bool isReserved(std::string_view name) {
  for (const std::string& r : ReservedNames()) {
    if (r == name) return true;
  }
  return false;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// A whole decimal number with an optional sign, as a list position.
bool parseIndex(std::string_view s, long long& out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  out = neg ? -v : v;
  return true;
}

// Reads a text as a floating-point number: decimal with optional fraction and exponent,
// hexadecimal with a binary exponent, or Inf, Infinity and NaN in any case, each with an
// optional sign. Numbers out of range do not count.
bool parseNumber(std::string_view s, double& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  std::string lower = unicode::ToLower(body);
  if (lower == "inf" || lower == "infinity") {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (lower == "nan") {
    out = std::nan("");
    return true;
  }
  if (lower.starts_with("0x")) {
    static const RE2 hex(R"(0x([0-9a-f]+\.?[0-9a-f]*|\.[0-9a-f]+)p[+-]?[0-9]+)");
    if (!RE2::FullMatch(lower, hex)) return false;
    double v = 0;
    auto [p, ec] = std::from_chars(lower.data() + 2, lower.data() + lower.size(), v,
                                   std::chars_format::hex);
    if (ec != std::errc() || p != lower.data() + lower.size()) return false;
    out = neg ? -v : v;
    return true;
  }
  static const RE2 dec(R"(([0-9]+\.?[0-9]*|\.[0-9]+)(e[+-]?[0-9]+)?)");
  if (!RE2::FullMatch(lower, dec)) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), v);
  if (ec != std::errc() || p != lower.data() + lower.size()) return false;
  out = neg ? -v : v;
  return true;
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v));
  }
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return kuvo::json::FormatFloat(v);
  return std::string(buf, p);
}

json numbersAsDoubles(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    case json::value_t::array: {
      json out = json::array();
      for (const json& e : v) out.push_back(numbersAsDoubles(e));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = numbersAsDoubles(it.value());
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

Result<json> scope::lookup(std::string_view path) const {
  std::vector<std::string_view> segs = split(path, '.');
  auto var = vars.find(std::string(segs[0]));
  if (var == vars.end()) {
    if (node_ids.contains(std::string(segs[0])) || isReserved(segs[0])) return json();
    return Fail(errors::New("bilinmeyen değişken " + unicode::Quote(segs[0])));
  }
  const json* cur = &var->second;
  for (std::size_t i = 1; i < segs.size(); ++i) {
    if (cur->is_array()) {
      long long n = 0;
      if (!parseIndex(segs[i], n) || n < 0 || static_cast<std::size_t>(n) >= cur->size()) {
        return json();
      }
      cur = &(*cur)[static_cast<std::size_t>(n)];
    } else if (cur->is_object()) {
      auto it = cur->find(std::string(segs[i]));
      if (it == cur->end()) return json();
      cur = &*it;
    } else {
      return json();
    }
  }
  return *cur;
}

Result<std::string> scope::render(std::string_view tmpl) const {
  std::string out;
  Error first;
  re2::StringPiece input(tmpl.data(), tmpl.size());
  re2::StringPiece m[2];
  std::size_t pos = 0;
  while (pos <= tmpl.size() &&
         placeholderRE().Match(input, pos, tmpl.size(), RE2::UNANCHORED, m, 2)) {
    std::size_t start = static_cast<std::size_t>(m[0].data() - tmpl.data());
    out.append(tmpl.substr(pos, start - pos));
    auto v = lookup(std::string_view(m[1].data(), m[1].size()));
    if (v) {
      out += stringify(*v);
    } else if (!first) {
      first = v.error();
    }
    pos = start + m[0].size();
  }
  if (pos < tmpl.size()) out.append(tmpl.substr(pos));
  if (first) return Fail(first);
  return out;
}

Result<json> scope::resolveValue(std::string_view text) const {
  std::string trimmed = unicode::TrimSpace(text);
  re2::StringPiece m[2];
  if (placeholderRE().Match(trimmed, 0, trimmed.size(), RE2::UNANCHORED, m, 2) &&
      m[0].size() == trimmed.size()) {
    return lookup(std::string_view(m[1].data(), m[1].size()));
  }
  auto rendered = render(text);
  if (!rendered) return Fail(rendered.error());
  return json(std::move(*rendered));
}

Result<json> scope::renderAny(const json& v) const {
  switch (v.type()) {
    case json::value_t::string:
      return resolveValue(v.get_ref<const std::string&>());
    case json::value_t::array: {
      json out = json::array();
      for (const json& e : v) {
        auto r = renderAny(e);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto r = renderAny(it.value());
        if (!r) return r;
        out[it.key()] = std::move(*r);
      }
      return out;
    }
    default:
      return v;
  }
}

Result<json> scope::renderMap(const json& v) const {
  if (!v.is_object() || v.empty()) return json::object();
  return renderAny(v);
}

std::string stringify(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return {};
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float:
      return formatFloat(v.get<double>());
    default:
      return kuvo::json::Encode(v);
  }
}

std::vector<json> toList(const json& v) {
  if (v.is_null()) return {};
  if (v.is_array()) return std::vector<json>(v.begin(), v.end());
  if (!v.is_string()) return {v};
  std::string text = unicode::TrimSpace(v.get_ref<const std::string&>());
  if (text.empty()) return {};
  if (text.front() == '[') {
    if (auto parsed = decodeJSON(text); parsed && parsed->is_array()) {
      return std::vector<json>(parsed->begin(), parsed->end());
    }
  }
  std::vector<json> out;
  for (std::string_view line : split(text, '\n')) {
    std::string item = unicode::TrimSpace(line);
    if (!item.empty()) out.emplace_back(std::move(item));
  }
  return out;
}

Result<json> decodeJSON(std::string_view text) {
  auto parsed = kuvo::json::Parse(text);
  if (!parsed) return parsed;
  return numbersAsDoubles(*parsed);
}

json normalizeConfig(const json& config) {
  if (!config.is_object() || config.empty()) return json::object();
  return numbersAsDoubles(config);
}

Result<bool> evalCondition(std::string_view op, std::string_view left_in,
                           std::string_view right_in) {
  std::string left = unicode::TrimSpace(left_in);
  std::string right = unicode::TrimSpace(right_in);
  double l = 0;
  double r = 0;
  bool numeric = parseNumber(left, l) && parseNumber(right, r);
  if (op == "eq") return numeric ? l == r : left == right;
  if (op == "ne") return numeric ? l != r : left != right;
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    if (!numeric) {
      return Fail(errors::New(unicode::Quote(op) + " sayısal karşılaştırma için sayı gerekli (sol=" +
                              unicode::Quote(left) + ", sağ=" + unicode::Quote(right) + ")"));
    }
    if (op == "gt") return l > r;
    if (op == "gte") return l >= r;
    if (op == "lt") return l < r;
    return l <= r;
  }
  if (op == "contains" || op == "not_contains" || op == "starts_with" || op == "ends_with") {
    std::string hay = unicode::ToLower(left);
    std::string needle = unicode::ToLower(right);
    if (op == "contains") return hay.find(needle) != std::string::npos;
    if (op == "not_contains") return hay.find(needle) == std::string::npos;
    if (op == "starts_with") return hay.starts_with(needle);
    return hay.ends_with(needle);
  }
  if (op == "empty") return left.empty();
  if (op == "not_empty") return !left.empty();
  return Fail(errors::New("geçersiz operatör: " + unicode::Quote(op)));
}

std::string cutRunes(std::string_view s, std::size_t n) {
  if (unicode::RuneCount(s) <= n) return std::string(s);
  return unicode::TruncateRunes(s, n) + "…";
}

std::string preview(std::string_view text) {
  return cutRunes(unicode::TrimSpace(text), kMaxPreviewRunes);
}

}  // namespace kuvo::workflow
