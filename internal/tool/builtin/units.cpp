/*
 * Converts a number between units of one group, such as length or mass, and lists the groups. The
 * text of a unit is first normalised to a key, then looked up for its group and factor; the
 * conversion goes ahead only when both units share a group. Most groups convert by a ratio of
 * factors, while temperatures go through Celsius because their scales have different zero points.
 * The unit table and the alias map are built on first use and only read afterwards. Both handlers
 * are offered as tool definitions at the end.
 */
#include "internal/tool/builtin/units.hpp"

#include <cmath>
#include <map>

#include "internal/tool/builtin/calc.hpp"
#include "internal/tool/builtin/make_def.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

// Serves both as the table's key and as the test in convert that bypasses the factors, so the two
// cannot drift apart.
constexpr std::string_view kTemperature = "sicaklik";

// The factor is what a value is multiplied by to reach the base: 1 in is 0.0254 m, and in the
// speed group 1 m/sn is 3.6 km/saat.
struct unitDef {
  double Factor;     // one unit in the group's base unit; 0 for temperatures
  std::string Name;  // Turkish display name
};

// Conversion never reads Base, so it need not be a unit key: the volume group shows "L" while its
// key is "l".
struct unitGroup {
  std::string Base;                       // label of the base unit, for listing only
  std::map<std::string, unitDef> Units;  // by unit key
};

// Group keys in byte order, which is also the listing order. Unit keys are unique across
// groups.
const std::map<std::string, unitGroup>& unitGroups() {
  // A key must be spelled as normalizeUnit returns it: lower case, with a plain 2 for the square.
  // C, F and K are the exceptions, reached only through their aliases. A key repeated in a later
  // group would never be found, since findUnit stops at the first match.
  static const std::map<std::string, unitGroup> kGroups = {
      {"uzunluk",
       {"m",
        {{"mm", {0.001, "milimetre"}},
         {"cm", {0.01, "santimetre"}},
         {"m", {1, "metre"}},
         {"km", {1000, "kilometre"}},
         {"in", {0.0254, "inç"}},
         {"ft", {0.3048, "feet"}},
         {"yd", {0.9144, "yard"}},
         {"mil", {1609.344, "mil"}},
         {"um", {0.000001, "mikrometre"}}}}},
      {"kutle",
       {"kg",
        {{"mg", {0.000001, "miligram"}},
         {"g", {0.001, "gram"}},
         {"kg", {1, "kilogram"}},
         {"t", {1000, "ton"}},
         {"oz", {0.028349523125, "ons"}},
         {"lb", {0.45359237, "pound"}},
         {"stone", {6.35029318, "stone"}}}}},
      {std::string(kTemperature),
       {"C", {{"C", {0, "Santigrat"}}, {"F", {0, "Fahrenheit"}}, {"K", {0, "Kelvin"}}}}},
      {"alan",
       {"m2",
        {{"mm2", {0.000001, "milimetre²"}},
         {"cm2", {0.0001, "santimetre²"}},
         {"m2", {1, "metre²"}},
         {"km2", {1000000, "kilometre²"}},
         {"in2", {0.00064516, "inç²"}},
         {"ft2", {0.09290304, "feet²"}}}}},
      {"hacim",
       {"L",
        {{"ml", {0.001, "mililitre"}},
         {"l", {1, "litre"}},
         {"m3", {1000, "metreküp"}},
         {"cm3", {0.001, "santimetreküp"}},
         {"gal", {3.785411784, "galon (ABD)"}},
         {"qt", {0.946352946, "quart"}}}}},
      // Metres per second is "m/sn"; "m/saat" (metres per hour) and "km/sn" are units of
      // their own, so every label says what the factor does.
      {"hiz",
       {"kmh",
        {{"kmh", {1, "km/saat"}},
         {"ms", {3.6, "m/sn"}},
         {"m/saat", {0.001, "m/saat"}},
         {"km/sn", {3600, "km/sn"}},
         {"mph", {1.609344, "mil/saat"}},
         {"kn", {1.852, "deniz mili/saat"}}}}},
      {"aci",
       {"deg",
        {{"deg", {1, "derece"}}, {"rad", {57.29577951308232, "radyan"}}, {"grad", {0.9, "gradyan"}}}}},
  };
  return kGroups;
}

// Maps each alternative spelling to its unit key. The names are in lower case because the lookup
// follows lower-casing; that is also why "c", "f" and "k" must be listed for the upper-case
// temperature keys.
const std::map<std::string, std::string, std::less<>>& aliases() {
  static const std::map<std::string, std::string, std::less<>> kAliases = [] {
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"C", {"c", "°c", "celcius", "santigrad", "santigrat"}},
        {"F", {"f", "°f", "fahrenheit"}},
        {"K", {"k", "kelvin"}},
        {"deg", {"°", "degree", "derece"}},
        {"rad", {"radian", "radyan"}},
        {"m", {"meter", "metre"}},
        {"mm", {"milimetre", "millimeter"}},
        {"cm", {"santimetre", "centimeter"}},
        {"in", {"inc", "inç", "inch", "inches"}},
        {"kg", {"kilo", "kilogram"}},
        {"g", {"gram"}},
        {"t", {"ton", "tonna", "tonne"}},
        {"lb", {"paund", "pound"}},
        {"l", {"lt", "liter", "litre"}},
        {"kmh", {"km/saat"}},
        {"km/sn", {"km/s"}},
        {"ms", {"m/s", "m/sn"}},
    };
    std::map<std::string, std::string, std::less<>> out;
    // Turns the table round, from key with names to name with key; a name listed under two keys
    // would end up with the later one.
    for (const auto& [key, names] : table) {
      for (const std::string& n : names) out[n] = key;
    }
    return out;
  }();
  return kAliases;
}

// A unit resolved from text, with the group kept so that two units can be checked for
// compatibility.
struct Found {
  std::string group;
  std::string key;
  double factor = 0;
};

// Searches group by group, so the caller need not say which group it means; nullopt means that no
// group has the key.
std::optional<Found> findUnit(std::string_view text) {
  const std::string key = normalizeUnit(text);
  for (const auto& [group, g] : unitGroups()) {
    auto it = g.Units.find(key);
    if (it != g.Units.end()) return Found{group, key, it->second.Factor};
  }
  return std::nullopt;
}

// Requires both units to be of the same group, which convertHandler checks first. For 2 in to mm,
// 2 * 0.0254 / 0.001 gives 50.8. Temperatures must not reach that division, as their factors are
// 0.
double convert(const Found& from, const Found& to, double v) {
  if (from.group != kTemperature) return v * from.factor / to.factor;
  // Goes to Celsius first and then to the target: 212 F becomes 100 C, then 373.15 K. A value
  // already in Celsius passes through unchanged.
  double c = v;
  if (from.key == "F") c = (v - 32) * 5 / 9;
  if (from.key == "K") c = v - 273.15;
  if (to.key == "F") return c * 9 / 5 + 32;
  if (to.key == "K") return c + 273.15;
  return c;
}

// A value that is missing or not a string reads as empty, so the handler reports a numeric "from"
// as a missing one.
std::string stringOr(const json& input, std::string_view key) {
  auto it = input.find(std::string(key));
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string normalizeUnit(std::string_view text) {
  // Trimming and lower-casing come before the alias lookup, so " M/S " becomes "m/s" and then
  // "ms".
  std::string s = unicode::ToLower(unicode::TrimSpace(text));
  // The superscript takes two bytes in UTF-8, hence the length of 2; "m²" becomes "m2".
  for (std::size_t at; (at = s.find("²")) != std::string::npos;) s.replace(at, 2, "2");
  auto it = aliases().find(s);
  // Text that is no alias is returned as it stands; it may already be a key, and if not, findUnit
  // rejects it.
  return it == aliases().end() ? s : it->second;
}

kuvo::Result<json> convertHandler(const Context&, const tool::Tool& t, const json& input) {
  std::optional<double> value;
  if (auto it = input.find("value"); it != input.end()) value = toFloat(*it);
  // An absent value and one that toFloat refuses end in the same error.
  if (!value) return kuvo::Fail(Fail(t.Name, "value sayı olmalı"));
  const std::string from = stringOr(input, "from");
  const std::string to = stringOr(input, "to");
  if (unicode::TrimSpace(from).empty() || unicode::TrimSpace(to).empty()) {
    return kuvo::Fail(Fail(t.Name, "from ve to zorunludur"));
  }
  constexpr std::string_view kUnknown = "bilinmeyen birim: %q (unit.list ile bakabilirsin)";
  const auto f = findUnit(from);
  if (!f) return kuvo::Fail(Fail(t.Name, kUnknown, from));
  const auto g = findUnit(to);
  if (!g) return kuvo::Fail(Fail(t.Name, kUnknown, to));
  // Without this check, kg to m would divide unrelated factors and return a meaningless number.
  if (f->group != g->group) {
    return kuvo::Fail(Fail(t.Name, "birimler farklı boyutta: %q (%s) -> %q (%s)", from, f->group,
                           to, g->group));
  }
  double r = convert(*f, *g, *value);
  const double scaled = r * 1e10;
  // Rounds to 10 decimals to drop binary noise, so a result as small as 1e-11 becomes 0. When
  // scaling by 1e10 overflows, the result is kept unrounded.
  if (std::isfinite(scaled)) r = std::round(scaled) / 1e10;
  // Rounding a tiny negative result gives -0, which equals 0; the assignment replaces it with
  // plain zero.
  if (r == 0) r = 0;
  // JSON has no infinity; a result past the range of doubles is reported instead.
  if (!std::isfinite(r)) return kuvo::Fail(Fail(t.Name, "sonuç sayı aralığının dışında"));
  // The units are echoed as the caller typed them, not as normalised keys.
  return json{{"value", r},
              {"from", from},
              {"to", to},
              {"readable", detail::formatG(*value) + " " + from + " = " + detail::formatG(r) +
                               " " + to}};
}

kuvo::Result<json> convertListHandler(const Context&, const tool::Tool&, const json& input) {
  const std::string filter = unicode::ToLower(unicode::TrimSpace(stringOr(input, "group")));
  json rows = json::array();
  std::string keys;
  for (const auto& [key, g] : unitGroups()) {
    if (!keys.empty()) keys += ", ";
    // Collected before the filter is applied, so the error below can name all the valid groups.
    keys += key;
    if (!filter.empty() && filter != key) continue;
    std::string units;
    for (const auto& [unit, def] : g.Units) {
      if (!units.empty()) units += ", ";
      units += unit + " (" + def.Name + ")";
    }
    rows.push_back({{"group", key}, {"base", g.Base}, {"units", units}});
  }
  // The table is never empty, so no rows means that the filter matched no group.
  if (rows.empty()) return kuvo::Fail(Fail("unit.list", "bilinmeyen grup; geçerli: %s", keys));
  // Taken before rows is moved into the result, after which its size could not be relied on.
  const auto count = static_cast<std::int64_t>(rows.size());
  return json{{"groups", std::move(rows)}, {"count", count}};
}

// Both tools take their risk, permission and time limit from computeParts, so only texts, schemas
// and handlers differ here.
std::vector<Def> convertDefinitions(const Options&) {
  std::vector<Def> defs;
  defs.push_back(makeDef(computeParts(
      "unit.convert", "Birim dönüştür",
      "Uzunluk, kütle, sıcaklık, alan, hacim, hız ve açı birimlerini çevirir (mm↔inç, kg↔lb, "
      "°C↔°F ...). Sıcaklık kaydırmalıdır, çarpımsal değil.",
      "form", "unit",
      {{"type", "object"},
       {"properties",
        {{"value", {{"type", "number"}, {"description", "Dönüştürülecek sayı"}}},
         {"from", {{"type", "string"}, {"description", "Kaynak birim (örn. mm, kg, C)"}}},
         {"to", {{"type", "string"}, {"description", "Hedef birim (örn. in, lb, F)"}}}}},
       {"required", {"value", "from", "to"}}},
      {{"type", "object"},
       {"properties",
        {{"value", {{"type", "number"}}},
         {"from", {{"type", "string"}, {"description", "Kaynak birim"}}},
         {"to", {{"type", "string"}, {"description", "Hedef birim"}}},
         {"readable", {{"type", "string"}, {"description", "İnsan okunur sonuç"}}}}}}),
      convertHandler));
  // The input schema has no "required" list: without a group, the handler returns all of them.
  defs.push_back(makeDef(computeParts(
      "unit.list", "Birimleri listele",
      "Desteklenen birim gruplarını ve her gruptaki birimleri döner.", "table", "unit",
      {{"type", "object"},
       {"properties",
        {{"group", {{"type", "string"}, {"description", "Grup adı (boşsa hepsi)"}}}}}},
      {{"type", "object"},
       {"properties", {{"groups", {{"type", "array"}, {"items", {{"type", "object"}}}}}}}}),
      convertListHandler));
  return defs;
}

}  // namespace kuvo::tool::builtin
