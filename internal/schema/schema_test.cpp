/*
 * Pins down Validate and ApplyDefaults by comparing complete results, so message text, path, order
 * and number of violations all count. Two tables hold rows of input and expected result, and a
 * failing row does not stop the others. A separate test follows a nested document through object
 * and list paths, and another writes a Violation as JSON. The expected messages are literal
 * Turkish text and must change together with the validator's wording.
 */
#include "internal/schema/schema.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kuvo::schema {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Violation. Inside the unnamed namespace below it would not be found, and a failed comparison
// would show raw bytes instead of path and message.
void PrintTo(const Violation& v, std::ostream* os) {
  *os << "{" << v.Path << ": " << v.Message << "}";
}

namespace {

using nlohmann::json;

struct Case {
  const char* name;
  // Brace lists follow nlohmann's rule: a list made only of pairs that start with a text becomes
  // an object, other lists become arrays. So {{"a", 5}} is an object with the key a, while {1, 2}
  // is a list.
  json schema;
  json value;
  // Compared element by element, order included; {} means the value must conform.
  std::vector<Violation> want;
};

// Shared by the first three rows, which separate the ways a required key can go wrong. An absent
// key gives only "zorunlu alan", while 5 or null counts as present and is judged by the type
// keyword.
const json kRequiredA = json::parse(
    R"({"type": "object", "required": ["a"], "properties": {"a": {"type": "string"}}})");

// A type mismatch ends the checks of that value: 5 against type string plus enum and minimum
// yields one violation. Without a mismatch the keywords add up, so "cc" breaks enum and maxLength
// and yields two, in that order.
TEST(ValidateTest, Table) {
  // The integer rows sit on the edges of the 64-bit ranges. Doubles between 2^63 and 2^64 lie 2048
  // apart, so 18446744073709549568.0 (2^64 - 2048) is the greatest one below 2^64 and passes,
  // while 2^64 is refused. On the negative side -2^63 passes and its lower neighbour, -2^63 -
  // 2048, does not. The double nearest to 1e23 is slightly smaller than 1e23, so that row fails if
  // the bound is printed from its exact binary value.
  const std::vector<Case> cases = {
      {"missing required key", kRequiredA, json::object(), {{"a", "zorunlu alan"}}},
      {"required key of wrong type",
       kRequiredA,
       {{"a", 5}},
       {{"a", "tipi string olmalı (alınan: number)"}}},
      {"required key present as null is judged by its schema",
       kRequiredA,
       {{"a", nullptr}},
       {{"a", "tipi string olmalı (alınan: null)"}}},
      {"type list names every member",
       {{"type", {"string", "null"}}},
       3,
       {{"", "tipi string veya null olmalı (alınan: number)"}}},
      {"type list without text members matches nothing",
       {{"type", {1, true}}},
       "x",
       {{"", "tipi 1 veya true olmalı (alınan: string)"}}},
      {"type of another form matches everything", {{"type", 5}}, "x", {}},
      {"unknown type name matches everything", {{"type", "tarih"}}, 5, {}},
      {"integer accepts 4.0", {{"type", "integer"}}, 4.0, {}},
      {"integer accepts -2^63", {{"type", "integer"}}, -9223372036854775808.0, {}},
      {"integer refuses 4.5",
       {{"type", "integer"}},
       4.5,
       {{"", "tipi integer olmalı (alınan: number)"}}},
      // A whole number passes wherever a 64-bit integer, signed or unsigned, holds it exactly.
      {"integer accepts 2^63", {{"type", "integer"}}, 9223372036854775808.0, {}},
      {"integer accepts a whole float below 2^64", {{"type", "integer"}}, 18446744073709549568.0,
       {}},
      {"integer accepts an unsigned above the signed range",
       {{"type", "integer"}},
       std::uint64_t{9223372036854775808u},
       {}},
      {"integer accepts 2^64 - 1", {{"type", "integer"}}, std::uint64_t{18446744073709551615u}, {}},
      {"integer refuses 2^64",
       {{"type", "integer"}},
       18446744073709551616.0,
       {{"", "tipi integer olmalı (alınan: number)"}}},
      {"integer refuses a whole float below -2^63",
       {{"type", "integer"}},
       -9223372036854777856.0,
       {{"", "tipi integer olmalı (alınan: number)"}}},
      {"integer refuses infinity",
       {{"type", "integer"}},
       std::numeric_limits<double>::infinity(),
       {{"", "tipi integer olmalı (alınan: number)"}}},
      {"number refuses a text of digits",
       {{"type", "number"}},
       "4",
       {{"", "tipi number olmalı (alınan: string)"}}},
      {"boolean kind name",
       {{"type", "object"}},
       true,
       {{"", "tipi object olmalı (alınan: boolean)"}}},
      {"nothing below a type mismatch",
       {{"type", "string"}, {"enum", {"a"}}, {"minimum", 10}},
       5,
       {{"", "tipi string olmalı (alınan: number)"}}},
      {"enum then maxLength",
       {{"enum", {"a", "b"}}, {"maxLength", 1}},
       "cc",
       {{"", R"(şu değerlerden biri olmalı: "a", "b")"}, {"", "en fazla 1 karakter olmalı"}}},
      {"enum compares encodings: 1 equals 1.0", {{"enum", {1.0}}}, 1, {}},
      {"enum: number 1 is not the text 1",
       {{"enum", {"1"}}},
       1,
       {{"", R"(şu değerlerden biri olmalı: "1")"}}},
      {"enum compares maps whatever the key order",
       {{"enum", {{{"a", 1}, {"b", 2}}}}},
       {{"b", 2}, {"a", 1}},
       {}},
      {"enum: a value without JSON form equals nothing",
       {{"enum", {nullptr}}},
       std::nan(""),
       {{"", "şu değerlerden biri olmalı: null"}}},
      {"empty enum is ignored", {{"enum", json::array()}}, "x", {}},
      {"minLength counts characters, not bytes", {{"minLength", 2}}, "şğ", {}},
      {"minLength refuses one character",
       {{"minLength", 2}},
       "ş",
       {{"", "en az 2 karakter olmalı"}}},
      {"uncompilable pattern accepts everything", {{"pattern", "["}}, "anything", {}},
      {"pattern is not anchored", {{"pattern", "[0-9]"}}, "ab1", {}},
      {"anchored digit pattern refuses 12a",
       {{"pattern", "^[0-9]+$"}},
       "12a",
       {{"", R"("^[0-9]+$" desenine uymuyor)"}}},
      {"pattern quoted with escapes",
       {{"pattern", "^\\d+$"}},
       "x",
       {{"", R"("^\\d+$" desenine uymuyor)"}}},
      {"minItems and maxItems",
       {{"minItems", 3}, {"maxItems", 1}},
       {1, 2},
       {{"", "en az 3 öğe olmalı"}, {"", "en fazla 1 öğe olmalı"}}},
      {"items checked at indexed paths",
       {{"items", {{"type", "integer"}}}},
       {1, "x", 2.5},
       {{"[1]", "tipi integer olmalı (alınan: string)"},
        {"[2]", "tipi integer olmalı (alınan: number)"}}},
      {"items of another form checks nothing", {{"items", true}}, {1, "x"}, {}},
      {"closed object without properties",
       {{"additionalProperties", false}},
       {{"x", 1}, {"a", 2}},
       {{"a", "tanımsız alan"}, {"x", "tanımsız alan"}}},
      {"open object accepts unknown keys",
       {{"additionalProperties", true}, {"properties", {{"a", {{"type", "string"}}}}}},
       {{"x", 1}},
       {}},
      {"minimum given as text", {{"minimum", " 10 "}}, 9, {{"", "en az 10 olmalı"}}},
      {"minimum of another form is ignored", {{"minimum", true}}, -100, {}},
      {"bounds are inclusive", {{"minimum", 1}, {"maximum", 2.5}}, 2.5, {}},
      {"maximum written shortest",
       {{"maximum", 2.5}},
       3,
       {{"", "en fazla 2.5 olmalı"}}},
      {"large bound written out in full",
       {{"maximum", 1e21}},
       1e22,
       {{"", "en fazla 1000000000000000000000 olmalı"}}},
      {"large bound as its shortest digits, not its binary expansion",
       {{"maximum", 1e23}},
       1e24,
       {{"", "en fazla 100000000000000000000000 olmalı"}}},
      {"number bounds skip texts", {{"minimum", 10}}, "5", {}},
      {"no schema checks nothing", nullptr, 5, {}},
  };
  // EXPECT_EQ, unlike ASSERT_EQ, lets the remaining rows run after a failure; the streamed name
  // tells which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(Validate(c.schema, c.value), c.want) << c.name;
  }
}

// Violations follow the keys, not the schema's own order: "required" names zeta first and
// "properties" has no entry for it, yet it is reported last, after beta and data.
TEST(ValidateTest, NestedPathsAndKeyOrder) {
  json schema = json::parse(R"({
    "type": "object",
    "required": ["zeta", "data"],
    "properties": {
      "data": {"type": "object", "properties": {
        "rows": {"type": "array", "items": {"type": "object",
          "properties": {"amount": {"type": "number"}}}}}},
      "beta": {"type": "string"}
    }
  })");
  // Element 0 conforms, element 1 is no object and element 2 has a text as amount. Indexes count
  // from 0, so the paths say rows[1] and rows[2].
  json value = json::parse(R"({
    "beta": 1,
    "data": {"rows": [{"amount": 1}, 7, {"amount": "x"}]}
  })");
  // The number 7 yields only its own type violation; nothing is reported for an amount below it.
  std::vector<Violation> want = {
      {"beta", "tipi string olmalı (alınan: number)"},
      {"data.rows[1]", "tipi object olmalı (alınan: number)"},
      {"data.rows[2].amount", "tipi number olmalı (alınan: string)"},
      {"zeta", "zorunlu alan"},
  };
  EXPECT_EQ(Validate(schema, value), want);
}

// Each JSON type has its own to_json overload, so both are exercised. ordered_json keeps insertion
// order and thereby fixes path before message; plain json sorts its keys and would put message
// first.
TEST(ViolationTest, JSONLeavesEmptyPathOut) {
  EXPECT_EQ(json(Violation{"", "m"}).dump(), R"({"message":"m"})");
  EXPECT_EQ(nlohmann::ordered_json(Violation{"a.b", "m"}).dump(),
            R"({"path":"a.b","message":"m"})");
}

TEST(ApplyDefaultsTest, Table) {
  // Each property covers one case: n has a plain default, o has one only inside it, z has an
  // explicit null as default, and l has one under items, which must not be applied.
  const json schema = json::parse(
      R"({"properties": {"n": {"default": 5}, "o": {"properties": {"x": {"default": true}}},
          "z": {"default": null}, "l": {"items": {"properties": {"d": {"default": 1}}}}}})");
  struct DefaultsCase {
    const char* name;
    json value;
    json want;
  };
  // A null default is still written, so z appears as null wherever an object lacked it. A value
  // whose kind contradicts the schema, such as 3 for o, is kept: filling defaults does not
  // validate.
  const std::vector<DefaultsCase> cases = {
      {"nested object filled", json::parse(R"({"o": {}})"),
       json::parse(R"({"n": 5, "o": {"x": true}, "z": null})")},
      {"null replaced", json::parse(R"({"n": null})"), json::parse(R"({"n": 5, "z": null})")},
      {"absent nested object stays absent", json::object(),
       json::parse(R"({"n": 5, "z": null})")},
      {"present values kept", json::parse(R"({"n": 7, "o": 3, "z": "a"})"),
       json::parse(R"({"n": 7, "o": 3, "z": "a"})")},
      {"lists not entered", json::parse(R"({"l": [{}]})"),
       json::parse(R"({"n": 5, "z": null, "l": [{}]})")},
      {"non-object value unchanged", json(4), json(4)},
  };
  for (const auto& c : cases) {
    // Copying a json value is deep, so this snapshot stays independent of the row and reveals a
    // write to the caller's value.
    const json before = c.value;
    EXPECT_EQ(ApplyDefaults(schema, c.value), c.want) << c.name;
    EXPECT_EQ(c.value, before) << c.name << ": the caller's value changed";
  }
}

}  // namespace
}  // namespace kuvo::schema
