#include "internal/workflow/values.hpp"

#include "internal/workflow/workflow.hpp"

#include <charconv>
#include <compare>
#include <cmath>
#include <cstdlib>

#include <re2/re2.h>

#include "pkg/json/json.hpp"
#include "pkg/text/text.hpp"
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

// Reads a condition's side as a floating-point number: what json::ParseFloat reads (decimal,
// Inf, Infinity and NaN), or hexadecimal with a binary exponent, each with an optional sign.
// Numbers out of range do not count.
bool parseFloatOrHex(std::string_view s, double& out) {
  std::string_view body = s;
  const bool neg = body.starts_with('-');
  if (neg || body.starts_with('+')) body.remove_prefix(1);
  if (std::string lower = unicode::ToLower(body); lower.starts_with("0x")) {
    static const RE2 hex(R"(0x([0-9a-f]+\.?[0-9a-f]*|\.[0-9a-f]+)p[+-]?[0-9]+)");
    if (!RE2::FullMatch(lower, hex)) return false;
    double v = 0;
    auto [p, ec] = std::from_chars(lower.data() + 2, lower.data() + lower.size(), v,
                                   std::chars_format::hex);
    if (ec != std::errc() || p != lower.data() + lower.size()) return false;
    out = neg ? -v : v;
    return true;
  }
  auto v = kuvo::json::ParseFloat(s);
  if (!v) return false;
  out = *v;
  return true;
}

// The path of the placeholder that is the whole (trimmed) text, if it is one.
std::optional<std::string_view> onlyPlaceholder(std::string_view trimmed) {
  re2::StringPiece m[2];
  if (!placeholderRE().Match(re2::StringPiece(trimmed.data(), trimmed.size()), 0, trimmed.size(),
                             RE2::UNANCHORED, m, 2) ||
      m[0].size() != trimmed.size()) {
    return std::nullopt;
  }
  return std::string_view(m[1].data(), m[1].size());
}

// What valueBytes counts besides texts and keys: each value's own slot, the storage of a list
// or an object, and the entry of an object member.
constexpr std::size_t kSlotBytes = 16;
constexpr std::size_t kContainerBytes = 32;
constexpr std::size_t kMemberBytes = 48;

// Takes n from the budget; false, leaving the budget as it was, when it holds less.
bool spend(std::size_t& budget, std::size_t n) {
  if (n > budget) return false;
  budget -= n;
  return true;
}

// Follows a JSON text one character at a time to tell the characters of its strings (quotes
// included), where commas and brackets mean nothing, from the others.
class textTracker {
 public:
  bool inText(char c) {
    if (in_text_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_text_ = false;
      }
      return true;
    }
    in_text_ = c == '"';
    return in_text_;
  }

 private:
  bool in_text_ = false;
  bool escaped_ = false;
};

// At least valueBytes of what the JSON text reads as, found without building it: every value
// but the first follows a comma or opens the list of its container, every member has a colon,
// and texts and keys take no more bytes than they take in the JSON text. (Invalid UTF-8, which
// reading replaces by three-byte characters, is the exception; set still measures the result.)
std::size_t decodedBytes(std::string_view text) {
  std::size_t n = text.size() + kSlotBytes;
  textTracker texts;
  for (char c : text) {
    if (texts.inText(c)) continue;
    if (c == ',') {
      n += kSlotBytes;
    } else if (c == '[' || c == '{') {
      n += kContainerBytes + kSlotBytes;
    } else if (c == ':') {
      n += kMemberBytes;
    }
  }
  return n;
}

// Counts one more item and builds it while there are at most `most`; past that the built
// ones are let go, since a loop refuses the whole list anyway.
template <class Build>
void addItem(ItemList& out, std::size_t most, Build build) {
  if (++out.Count <= most) {
    out.Items.push_back(build());
  } else if (!out.Items.empty()) {
    out.Items = {};
  }
}

bool blank(std::string_view s) {
  while (!s.empty()) {
    unicode::Decoded d = unicode::DecodeRune(s);
    if (!unicode::IsSpace(d.rune)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// The non-empty trimmed lines of a text.
void lineItems(std::string_view text, std::size_t most, ItemList& out) {
  while (true) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!blank(line)) addItem(out, most, [&] { return json(unicode::TrimSpace(line)); });
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The members of a text that starts with '[', read a few at a time: false when the text is
// not one JSON array. The text is cut at commas of its outer list, and each batch of members is
// read inside brackets of its own, so that it is judged (nesting depth included) as reading the
// whole list would judge it, while no more than one batch that is not kept is ever held.
bool jsonItems(std::string_view text, std::size_t most, ItemList& out) {
  constexpr std::size_t kBatch = 64;
  std::size_t depth = 0;
  textTracker texts;
  std::size_t start = 1;  // where the members not read yet begin
  std::size_t commas = 0;
  bool whole = true;  // nothing read yet
  // Reads the members from start to i, the comma or bracket after the last of them.
  auto read = [&](std::size_t i, bool last) {
    std::string batch = "[";
    batch.append(text.substr(start, i - start));
    batch.push_back(']');
    auto list = decodeJSON(batch);
    // Only a whole text may hold no members ("[ ]").
    if (!list || (list->empty() && !(last && whole))) return false;
    for (json& item : *list) addItem(out, most, [&] { return std::move(item); });
    start = i + 1;
    commas = 0;
    whole = false;
    return true;
  };
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (texts.inText(c)) continue;
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth > 0) {
        --depth;
        continue;
      }
      // The outer list closes here, and must close with the text.
      if (c != ']' || i + 1 != text.size()) return false;
      return read(i, true);
    } else if (c == ',' && depth == 0 && ++commas == kBatch) {
      if (!read(i, false)) return false;
    }
  }
  return false;
}

}  // namespace

bool isPlaceholder(std::string_view text) {
  return onlyPlaceholder(unicode::TrimSpace(text)).has_value();
}

bool holdsPlaceholder(const json& v) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    return placeholderRE().Match(re2::StringPiece(s.data(), s.size()), 0, s.size(),
                                 RE2::UNANCHORED, nullptr, 0);
  }
  if (!v.is_structured()) return false;
  for (const json& e : v) {
    if (holdsPlaceholder(e)) return true;
  }
  return false;
}

std::optional<double> parseFiniteDecimal(std::string_view s) {
  auto v = kuvo::json::ParseFloat(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::size_t valueBytes(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return kSlotBytes + v.get_ref<const std::string&>().size();
    case json::value_t::array: {
      std::size_t n = kSlotBytes + kContainerBytes;
      for (const json& e : v) n += valueBytes(e);
      return n;
    }
    case json::value_t::object: {
      std::size_t n = kSlotBytes + kContainerBytes;
      for (auto it = v.begin(); it != v.end(); ++it) {
        n += kMemberBytes + it.key().size() + valueBytes(it.value());
      }
      return n;
    }
    default:
      return kSlotBytes;
  }
}

Result<const json*> scope::find(std::string_view path) const {
  static const json absent;
  std::vector<std::string_view> segs = split(path, '.');
  auto var = vars.find(std::string(segs[0]));
  if (var == vars.end()) {
    if (node_ids.contains(std::string(segs[0])) || isReserved(segs[0])) return &absent;
    return Fail(errors::New("bilinmeyen değişken " + unicode::Quote(segs[0])));
  }
  const json* cur = &var->second;
  for (std::size_t i = 1; i < segs.size(); ++i) {
    if (cur->is_array()) {
      long long n = 0;
      if (!parseIndex(segs[i], n) || n < 0 || static_cast<std::size_t>(n) >= cur->size()) {
        return &absent;
      }
      cur = &(*cur)[static_cast<std::size_t>(n)];
    } else if (cur->is_object()) {
      auto it = cur->find(std::string(segs[i]));
      if (it == cur->end()) return &absent;
      cur = &*it;
    } else {
      return &absent;
    }
  }
  return cur;
}

Result<json> scope::lookup(std::string_view path) const {
  auto found = find(path);
  if (!found) return Fail(found.error());
  return **found;
}

Result<std::string> scope::render(std::string_view tmpl) const {
  return renderWithin(tmpl, kMaxValueBytes);
}

Result<std::string> scope::renderWithin(std::string_view tmpl, std::size_t budget) const {
  std::string out;
  Error first;
  // Appends unless the text would pass the budget, so it is never built past it.
  auto add = [&](std::string_view piece) {
    if (piece.size() > budget - out.size()) return false;
    out.append(piece);
    return true;
  };
  re2::StringPiece input(tmpl.data(), tmpl.size());
  re2::StringPiece m[2];
  std::size_t pos = 0;
  bool fits = true;
  while (fits && pos <= tmpl.size() &&
         placeholderRE().Match(input, pos, tmpl.size(), RE2::UNANCHORED, m, 2)) {
    std::size_t start = static_cast<std::size_t>(m[0].data() - tmpl.data());
    fits = add(tmpl.substr(pos, start - pos));
    auto v = find(std::string_view(m[1].data(), m[1].size()));
    if (!v) {
      if (!first) first = v.error();
    } else if (fits) {
      const json& value = **v;
      fits = value.is_string() ? add(value.get_ref<const std::string&>()) : add(kuvo::json::PlainText(value));
    }
    pos = start + m[0].size();
  }
  if (fits && pos < tmpl.size()) fits = add(tmpl.substr(pos));
  if (first) return Fail(first);
  if (!fits) return Fail(ErrValueTooLarge);
  return out;
}

Result<json> scope::resolveValue(std::string_view text) const {
  std::size_t budget = kMaxValueBytes;
  return resolveWithin(text, budget);
}

Result<json> scope::resolveWithin(std::string_view text, std::size_t& budget) const {
  std::string trimmed = unicode::TrimSpace(text);
  if (auto path = onlyPlaceholder(trimmed)) {
    auto found = find(*path);
    if (!found) return Fail(found.error());
    if (!spend(budget, valueBytes(**found))) return Fail(ErrValueTooLarge);
    return **found;
  }
  auto rendered = renderWithin(text, budget);
  if (!rendered) return Fail(rendered.error());
  json out(std::move(*rendered));
  if (!spend(budget, valueBytes(out))) return Fail(ErrValueTooLarge);
  return out;
}

Result<json> scope::renderAny(const json& v) const {
  std::size_t budget = kMaxValueBytes;
  return renderAnyWithin(v, budget);
}

Result<json> scope::renderAnyWithin(const json& v, std::size_t& budget) const {
  switch (v.type()) {
    case json::value_t::string:
      return resolveWithin(v.get_ref<const std::string&>(), budget);
    case json::value_t::array: {
      if (!spend(budget, kSlotBytes + kContainerBytes)) return Fail(ErrValueTooLarge);
      json out = json::array();
      for (const json& e : v) {
        auto r = renderAnyWithin(e, budget);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return out;
    }
    case json::value_t::object: {
      if (!spend(budget, kSlotBytes + kContainerBytes)) return Fail(ErrValueTooLarge);
      json out = json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!spend(budget, kMemberBytes + it.key().size())) return Fail(ErrValueTooLarge);
        auto r = renderAnyWithin(it.value(), budget);
        if (!r) return r;
        out[it.key()] = std::move(*r);
      }
      return out;
    }
    default:
      if (!spend(budget, valueBytes(v))) return Fail(ErrValueTooLarge);
      return v;
  }
}

Result<json> scope::renderMap(const json& v) const {
  if (!v.is_object() || v.empty()) return json::object();
  return renderAny(v);
}

Error scope::set(const std::string& name, json v) {
  const std::size_t n = valueBytes(v);
  if (n > kMaxValueBytes) return ErrValueTooLarge;
  auto held = sizes_.find(name);
  const std::size_t others = total_ - (held == sizes_.end() ? 0 : held->second);
  if (others > kMaxRunValueBytes || n > kMaxRunValueBytes - others) return ErrRunValuesTooLarge;
  total_ = others + n;
  sizes_[name] = n;
  vars[name] = std::move(v);
  return {};
}

void scope::reset(const std::string& name, std::optional<json> v) {
  if (auto held = sizes_.find(name); held != sizes_.end()) {
    total_ -= held->second;
    sizes_.erase(held);
  }
  if (!v) {
    vars.erase(name);
    return;
  }
  const std::size_t n = valueBytes(*v);
  total_ += n;
  sizes_[name] = n;
  vars[name] = std::move(*v);
}

Result<ItemList> toList(const json& v, std::size_t most) {
  ItemList out;
  if (v.is_null()) return out;
  if (v.is_array()) {
    out.Count = v.size();
    if (out.Count <= most) out.Items.assign(v.begin(), v.end());
    return out;
  }
  if (!v.is_string()) {
    out.Count = 1;
    if (out.Count <= most) out.Items.push_back(v);
    return out;
  }
  std::string text = unicode::TrimSpace(v.get_ref<const std::string&>());
  if (text.empty()) return out;
  if (text.front() == '[') {
    // Judged as a whole before anything is read, as decodeJSON judges it.
    if (decodedBytes(text) > kMaxValueBytes) return Fail(ErrValueTooLarge);
    if (jsonItems(text, most, out)) return out;
    out = ItemList{};
  }
  lineItems(text, most, out);
  return out;
}

Result<json> decodeJSON(std::string_view text) {
  // Reading builds many times the text's bytes for a text of many small values, so the size is
  // judged on the text before anything is built.
  if (decodedBytes(text) > kMaxValueBytes) return Fail(ErrValueTooLarge);
  return kuvo::json::Parse(text);
}

json normalizeConfig(const json& config) {
  if (!config.is_object() || config.empty()) return json::object();
  return config;
}

Result<bool> evalCondition(std::string_view op, std::string_view left_in,
                           std::string_view right_in) {
  std::string left = unicode::TrimSpace(left_in);
  std::string right = unicode::TrimSpace(right_in);
  double l = 0;
  double r = 0;
  bool numeric = parseFloatOrHex(left, l) && parseFloatOrHex(right, r);
  // Two whole numbers are compared as what they are, whatever zero fraction they are written
  // with: a double would make 2^53 + 1 equal to 2^53.
  std::partial_ordering order = l <=> r;
  if (numeric) {
    auto li = kuvo::json::ParseWholeNumber(left);
    auto ri = kuvo::json::ParseWholeNumber(right);
    if (li && ri) order = kuvo::json::CompareNumbers(*li, *ri);
  }
  if (op == "eq") return numeric ? order == 0 : left == right;
  if (op == "ne") return numeric ? order != 0 : left != right;
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    if (!numeric) {
      return Fail(errors::New(unicode::Quote(op) + " sayısal karşılaştırma için sayı gerekli (sol=" +
                              unicode::Quote(left) + ", sağ=" + unicode::Quote(right) + ")"));
    }
    if (op == "gt") return order > 0;
    if (op == "gte") return order >= 0;
    if (op == "lt") return order < 0;
    return order <= 0;
  }
  if (op == "contains" || op == "not_contains" || op == "starts_with" || op == "ends_with") {
    // Any case of a Turkish text: "IŞIK" holds "ışık" as "İSTANBUL" holds "istanbul".
    std::string hay = text::FoldCase(left);
    std::string needle = text::FoldCase(right);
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
