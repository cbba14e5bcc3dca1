/*
 * Runs the unit.convert and unit.list handlers directly, with a background context and JSON input
 * built in place, and compares their JSON fields or failure reasons with literal values. Most
 * checks walk a table of cases. The expected reasons and labels are user-visible Turkish text, so
 * rewording a message or renaming a unit in the table breaks them. normalizeUnit is also tested
 * alone, since its result decides which spellings the handlers accept.
 */
#include "internal/tool/builtin/units.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "internal/tool/builtin/test_helpers.hpp"

namespace kuvo::tool::builtin {
namespace {

using nlohmann::json;
using testutil::reasonOf;
constexpr auto named = testutil::toolNamed;

// value is json rather than double so that a case can pass a numeric string such as "2.5" as well
// as a number.
kuvo::Result<json> convert(const json& value, std::string from, std::string to) {
  return convertHandler(Context::Background(), named("unit.convert"),
                        {{"value", value}, {"from", from}, {"to", to}});
}

TEST(UnitConvertTest, Conversions) {
  struct Case {
    json value;
    std::string from, to;
    double want;
  };
  // Several rows pin aliases: "m/sn" and "km/saat" must reach the same units as "ms" and "kmh".
  // Speeds per hour and per second must stay apart: 10 m/saat is 0.01 km/h, while 1 m/s is 3.6
  // km/h.
  const std::vector<Case> cases = {
      {1, "ft", "in", 12},
      {98.6, "F", "C", 37},
      {100, "C", "K", 373.15},
      {-40, "C", "F", -40},
      {1, "rad", "deg", 57.2957795131},
      {1, "mil", "km", 1.609344},
      {1, "m/s", "kmh", 3.6},
      {1, "m/sn", "km/saat", 3.6},
      {36, "km/saat", "ms", 10},
      // Every speed label means what it says.
      {10, "m/saat", "kmh", 0.01},
      {1, "km/s", "kmh", 3600},
      {1, "km/sn", "m/s", 1000},
      {1, "°C", "°F", 33.8},
      {300, "Kelvin", "santigrat", 26.85},
      {1000000, "m²", "km2", 1},
      {1, "L", "ml", 1000},
      {"2.5", "kg", "g", 2500},
      {1e-12, "mm", "m", 0},
      {-1e-12, "mm", "m", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto got = convert(c.value, c.from, c.to);
    ASSERT_TRUE(got) << got.error().Message();
    // The comparison is exact, so it holds only if the handler rounds its result: 1 rad is
    // 57.29577951308... degrees and must arrive as 57.2957795131, and 1e-12 mm, which is 1e-15 m,
    // must arrive as 0.
    EXPECT_EQ((*got)["value"].get<double>(), c.want);
    // -0.0 equals 0 in the check above, so the sign needs its own test; without it, -1e-12 mm
    // could come back as negative zero.
    if (c.want == 0) {
      EXPECT_FALSE(std::signbit((*got)["value"].get<double>()));
    }
  }
}

TEST(UnitConvertTest, EchoesTheUnitsAndReadsWell) {
  auto got = convert(1, "ft", "in");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["readable"], "1 ft = 12 in");
  // The unit is matched trimmed and lower-cased but echoed exactly as typed, which is why the
  // readable text keeps the blanks around KM.
  auto kept = convert(1500000, "  KM ", "m");
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ((*kept)["from"], "  KM ");
  EXPECT_EQ((*kept)["to"], "m");
  EXPECT_EQ((*kept)["readable"], "1.5e+06   KM  = 1.5e+09 m");
}

TEST(UnitConvertTest, Failures) {
  struct Case {
    json input;
    std::string reason;
  };
  // A blank or non-string unit counts as missing, and an unknown one is quoted back. In the last
  // row the input is finite, but 1e308 km is 1e314 mm, beyond the largest double.
  const std::vector<Case> cases = {
      {{{"value", "beş"}, {"from", "m"}, {"to", "km"}}, "value sayı olmalı"},
      {{{"from", "m"}, {"to", "km"}}, "value sayı olmalı"},
      {{{"value", 1}, {"from", " "}, {"to", "km"}}, "from ve to zorunludur"},
      {{{"value", 1}, {"from", "m"}, {"to", 5}}, "from ve to zorunludur"},
      {{{"value", 1}, {"from", "celsius"}, {"to", "F"}},
       "bilinmeyen birim: \"celsius\" (unit.list ile bakabilirsin)"},
      {{{"value", 1}, {"from", "C"}, {"to", "parsek"}},
       "bilinmeyen birim: \"parsek\" (unit.list ile bakabilirsin)"},
      {{{"value", 5}, {"from", "kg"}, {"to", "m"}},
       "birimler farklı boyutta: \"kg\" (kutle) -> \"m\" (uzunluk)"},
      {{{"value", 1e308}, {"from", "km"}, {"to", "mm"}}, "sonuç sayı aralığının dışında"},
  };
  for (const Case& c : cases) {
    auto got = convertHandler(Context::Background(), named("unit.convert"), c.input);
    ASSERT_FALSE(got) << c.input.dump();
    EXPECT_EQ(reasonOf(got.error()), c.reason);
  }
}

TEST(UnitListTest, GroupsInOrder) {
  auto all = convertListHandler(Context::Background(), named("unit.list"), json::object());
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["count"], 7);
  std::vector<std::string> keys;
  for (const json& row : (*all)["groups"]) keys.push_back(row["group"]);
  // Groups come in ascending key order, which the fixed indexes 0, 2 and 6 below rely on.
  EXPECT_EQ(keys, (std::vector<std::string>{"aci", "alan", "hacim", "hiz", "kutle", "sicaklik",
                                            "uzunluk"}));
  EXPECT_EQ((*all)["groups"][2]["base"], "L");
  EXPECT_EQ((*all)["groups"][0]["units"], "deg (derece), grad (gradyan), rad (radyan)");
  EXPECT_EQ((*all)["groups"][6]["units"],
            "cm (santimetre), ft (feet), in (inç), km (kilometre), m (metre), mil (mil), mm "
            "(milimetre), um (mikrometre), yd (yard)");

  auto speed = convertListHandler(Context::Background(), named("x"), {{"group", " HIZ "}});
  ASSERT_TRUE(speed);
  EXPECT_EQ((*speed)["groups"],
            json::array({{{"group", "hiz"},
                          {"base", "kmh"},
                          {"units",
                           "km/sn (km/sn), kmh (km/saat), kn (deniz mili/saat), m/saat (m/saat), "
                           "mph (mil/saat), ms (m/sn)"}}}));

  // Group keys are plain ASCII, so the Turkish spelling with dotless ı is refused.
  auto bad = convertListHandler(Context::Background(), named("x"), {{"group", "sıcaklık"}});
  ASSERT_FALSE(bad);
  // The failure names unit.list although the tool passed in is "x".
  EXPECT_EQ(errors::As<FailedError>(bad.error())->Tool, "unit.list");
  EXPECT_EQ(reasonOf(bad.error()),
            "bilinmeyen grup; geçerli: aci, alan, hacim, hiz, kutle, sicaklik, uzunluk");
}

TEST(UnitListTest, NormalizeUnit) {
  struct Case {
    std::string in, want;
  } cases[] = {{" °C ", "C"},   {"KELVIN", "K"}, {"m²", "m2"},   {"L", "l"},
               {"celsius", "celsius"}, {"Km/S", "km/sn"}, {"m/saat", "m/saat"}, {"MS", "ms"}};
  for (const Case& c : cases) EXPECT_EQ(normalizeUnit(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kuvo::tool::builtin
