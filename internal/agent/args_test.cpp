/*
 * Checks the argument coercion from the smallest step to the largest: reading a loose number,
 * coercing one value by its declared type, coercing a whole argument object, and cleaning file
 * paths. Most tests walk a table of inputs and print the failing input, so a new case is one more
 * row. In the coerceValue table nullopt means that the value stays as given, not that the call
 * failed.
 */
#include "internal/agent/args.hpp"

#include <gtest/gtest.h>

#include "pkg/json/json.hpp"

namespace kuvo::agent {
namespace {

using nlohmann::json;

TEST(ParseLooseFloat, Separators) {
  struct Case {
    const char* in;
    std::optional<double> want;
  };
  // "1.500.000" and "12,345,678" give nothing because a lone kind of separator is handled once, at
  // its last place, and the text that remains is no number. "1,234.56" works since the two kinds
  // together tell which one is decimal.
  const Case cases[] = {
      {"1.250,50", 1250.5}, {"12,5", 12.5},     {"%18", 18},         {"1 000", 1000},
      {"2,500", 2500},      {"3,75", 3.75},     {"1,234.56", 1234.56}, {"1.500", 1500},
      {"0.125", 125},       {"3.14", 3.14},     {"-1,5", -1.5},      {"7,9", 7.9},
      {"", std::nullopt},   {"abc", std::nullopt}, {"1.500.000", std::nullopt},
      {"12,345,678", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLooseFloat(c.in), c.want) << c.in;
  }
}

TEST(CoerceValue, ByDeclaredType) {
  struct Case {
    const char* type;
    json in;
    std::optional<json> want;  // nullopt: the value stays
  };
  // A value already of the wanted type expects nullopt, as does 7.9 for "integer", because numbers
  // are not touched. "date" stands for a type that coerceValue has no branch for. In the last
  // array case the unpaired surrogate becomes three U+FFFD, which would equal the other key, so it
  // gets a fourth and both entries survive.
  const Case cases[] = {
      {"number", "1.250,50", 1250.5},
      {"number", " 12,5 ", 12.5},
      {"number", "on iki", std::nullopt},
      {"number", 3, std::nullopt},
      {"integer", "7,9", 7},
      {"integer", 7.9, std::nullopt},
      {"integer", "-7,9", -7},
      {"boolean", "Evet", true},
      {"boolean", "hayır", false},
      {"boolean", "HAYIR", false},
      {"boolean", 0, false},
      {"boolean", 2.5, true},
      {"boolean", "belki", std::nullopt},
      {"boolean", true, std::nullopt},
      {"string", 42, "42"},
      {"string", 2.5, "2.5"},
      {"string", 1e21, "1000000000000000000000"},
      {"string", 1e-7, "0.0000001"},
      {"string", 1e23, "100000000000000000000000"},
      {"string", -0.0, "0"},
      {"string", false, "false"},
      {"string", json::array({1}), std::nullopt},
      {"object", R"( {"a":1} )", json{{"a", 1}}},
      {"object", "[1]", std::nullopt},
      {"object", "{bozuk", std::nullopt},
      {"array", "[1,2]", json::array({1, 2})},
      {"array", R"({"a":1})", std::nullopt},
      // Keys as the model wrote them, made keepable: two stay two.
      {"object", R"({"a\ud800b":1,"a\ufffdb":2})",
       json{{"a\uFFFD\uFFFD\uFFFDb", 1}, {"a\uFFFDb", 2}}},
      {"array", R"([{"k\ud800":1,"k\ufffd\ufffd\ufffd":2}])",
       json::array({{{"k\uFFFD\uFFFD\uFFFD", 2}, {"k\uFFFD\uFFFD\uFFFD\uFFFD", 1}}})},
      {"date", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    // The property schema is built with nothing but a "type", the one member coerceValue reads.
    const auto got = coerceValue(json{{"type", c.type}}, c.in);
    EXPECT_EQ(got, c.want) << c.type << " " << c.in.dump();
  }
}

TEST(CoerceValue, WholeNumbersOfTextBecomeTheExactInteger) {
  struct Case {
    const char* type;
    const char* in;
    const char* want;  // the coerced value's encoding
  };
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so a detour through
  // double would show as ...992. 18446744073709551615 is the largest unsigned 64-bit value and
  // must stay exact, while the row ending in 617 lies past it and comes back as a double.
  const Case cases[] = {
      {"integer", "9007199254740993", "9007199254740993"},
      {"integer", " 123456789012345678 ", "123456789012345678"},
      {"integer", "18446744073709551615", "18446744073709551615"},
      {"integer", "-9223372036854775808", "-9223372036854775808"},
      {"integer", "9 007 199 254 740 993", "9007199254740993"},
      {"integer", "2,500", "2500"},
      {"integer", "7,9", "7"},
      {"number", "9007199254740993", "9007199254740993"},
      // A zero fraction, after the separators are read, keeps the whole number exact.
      {"integer", "9007199254740993,00", "9007199254740993"},
      {"integer", "9.007.199.254.740.993,00", "9007199254740993"},
      {"integer", "9007199254740993.0", "9007199254740993"},
      {"number", "9007199254740993,00", "9007199254740993"},
      {"number", "9,007,199,254,740,993.00", "9007199254740993"},
      {"number", "2,50", "2.5"},
      {"number", "-0,00", "-0"},
      {"number", "%18", "18"},
      {"number", "-0", "-0"},  // the float -0, as before
      {"number", "1e3", "1000"},
      // Past both ranges the nearest double is all there is.
      {"integer", "18446744073709551617", "18446744073709552000"},
  };
  for (const auto& c : cases) {
    const auto got = coerceValue(json{{"type", c.type}}, c.in);
    ASSERT_TRUE(got) << c.type << " " << c.in;
    // Encodings are compared because nlohmann compares an integer with a float as doubles, so
    // 9007199254740993 would count as equal to the rounded 9007199254740992.0.
    EXPECT_EQ(kuvo::json::Encode(*got), c.want) << c.type << " " << c.in;
  }
}

TEST(NormalizeArgs, OnlyPropertiesWithAType) {
  const json schema = {{"properties",
                        {{"amount", {{"type", "number"}}},
                         {"flag", {{"type", "boolean"}}},
                         {"free", {{"description", "no type"}}}}}};
  bool changed = false;
  // "free" has a schema without a type and "extra" has no schema at all; both keep the text "1,5",
  // though it would read as a number.
  const json args = {{"amount", "2,500"}, {"flag", "evet"}, {"free", "1,5"}, {"extra", "1,5"}};
  const json got = normalizeArgs(&schema, args, &changed);
  EXPECT_TRUE(changed);
  // The coerced amount is the integer 2500, and it equals 2500.0 here because JSON numbers compare
  // across their integer and float kinds.
  EXPECT_EQ(got, (json{{"amount", 2500.0}, {"flag", true}, {"free", "1,5"}, {"extra", "1,5"}}));
  EXPECT_EQ(args["amount"], "2,500") << "the input is never changed";

  const json fine = {{"amount", 3}};
  // changed is still true from the call above, so this also checks that normalizeArgs resets it.
  EXPECT_EQ(normalizeArgs(&schema, fine, &changed), fine);
  EXPECT_FALSE(changed);
  EXPECT_EQ(normalizeArgs(nullptr, args, &changed), args);
  EXPECT_FALSE(changed);
  const json no_props = {{"type", "object"}};
  EXPECT_EQ(normalizeArgs(&no_props, args, &changed), args);
  EXPECT_FALSE(changed);
}

TEST(NormalizePath, FileToolPaths) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The tool root is removed at the start of a path and nowhere else, so "dir/data/tools/x" keeps
  // it as an ordinary folder.
  const Case cases[] = {
      {"data\\tools\\notlar.txt", "notlar.txt"},
      {"./data/tools/a/b.md", "a/b.md"},
      {"/etc/hosts", "etc/hosts"},
      {"./x.txt", "x.txt"},
      {"  rapor.csv  ", "rapor.csv"},
      {"dir/data/tools/x", "dir/data/tools/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePath(c.in), c.want) << c.in;
}

TEST(NormalizeArgsInPlace, PathOnlyForFileTools) {
  const json args = {{"path", "data\\tools\\notlar.txt"}};
  bool changed = false;
  // The schema is null, so no coercion takes place and the change reported comes from the path
  // step alone.
  EXPECT_EQ(normalizeArgsInPlace("fs.read_text", nullptr, args, &changed),
            (json{{"path", "notlar.txt"}}));
  EXPECT_TRUE(changed);
  EXPECT_EQ(normalizeArgsInPlace("web.fetch", nullptr, args, &changed), args);
  EXPECT_FALSE(changed);
  // A path that is already clean must not be reported as changed, even for a file tool.
  const json clean = {{"path", "notlar.txt"}};
  EXPECT_EQ(normalizeArgsInPlace("fs.read_text", nullptr, clean, &changed), clean);
  EXPECT_FALSE(changed);
}

}  // namespace
}  // namespace kuvo::agent
