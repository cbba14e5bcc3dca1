/*
 * Checks the JSON encoder, the parser, the typed member readers and the number helpers against
 * tables of input and expected output. Parser results are mostly checked by encoding them again,
 * so a fault in the encoder also shows up in the parse tests; where the encoding hides the kind of
 * a number, the kind is asserted on its own. Boundary tests run a value just inside a limit and
 * one just outside it, for nesting depth, value counts and room. Tests share no mutable state:
 * tables are local, and the reader tests get a fresh fixture object each.
 */
#include "pkg/json/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/unicode/unicode.hpp"

namespace kuvo::json {
namespace {

using ::testing::HasSubstr;

// Pins the points where the number form changes: 1e-6 and 1e20 are still written as plain digits,
// 9.999e-7 and 1e21 with an exponent.
TEST(EncodeTest, Numbers) {
  // The input is held as a json value, so the C++ type of each literal picks the number kind: 42
  // is stored as an integer, 3.0 as a double, and both take their own path through the encoder.
  struct Case {
    nlohmann::json in;
    std::string want;
  };
  // 2^64 as a double has the shortest digits 18446744073709552, padded with zeros to its size,
  // while the uint64 maximum stays exact because it does not pass through a double.
  // 999999999999999999999.0 has no double of its own: it rounds to 1e21 and so gets the exponent
  // form.
  const std::vector<Case> cases = {
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {3.0, "3"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e-6, "0.000001"},
      {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {18446744073709551616.0, "18446744073709552000"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999999999.0, "1e+21"},
      {0.000001234, "0.000001234"},
      {9.999e-7, "9.999e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {42, "42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.in.dump();
}

TEST(EncodeTest, Strings) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL case gives its length, as a string built from the bare literal would end before the
  // NUL. The literal holding 0xFE is split before "b" because b is a hexadecimal digit and would
  // be read as part of the escape. A lead byte with nothing after it, 0xC3 at the end, counts as
  // one bad byte.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\u0008\\u000c\\n\\r\\t\\u0001\\u001f\x7f\""},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"back\\slash/", R"("back\\slash/")"},
      {"a\xFF\xFE" "b\xC3", R"("a\ufffd\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate: three bad bytes
      {"Işık é😀", "\"Işık é😀\""},
  };
  // Wrapping the string in a json value calls the plain overload directly; the template for other
  // types is covered by OtherValues.
  for (const auto& c : cases) EXPECT_EQ(Encode(nlohmann::json(c.in)), c.want);
}

TEST(EncodeTest, KeyOrder) {
  // nlohmann::json keeps keys sorted (free-form maps); ordered_json keeps insertion order (records).
  nlohmann::json sorted = {{"b", 1}, {"a", {{"d", 1}, {"c", {{"z", 0}, {"<", 0}}}}}, {"B", 2}};
  // Keys sort by their bytes, so "B" (0x42) comes before "a" (0x61). The sort sees the raw key:
  // "<" (0x3C) goes before "z", and its escape appears only when it is written.
  EXPECT_EQ(Encode(sorted), R"({"B":2,"a":{"c":{"\u003c":0,"z":0},"d":1},"b":1})");

  // Assigning through [] turns the null value into an object, and the nested "mid" object comes
  // into being the same way; insertion order is what the encoding must show.
  nlohmann::ordered_json ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = nlohmann::ordered_json::array({true, nullptr});
  ordered["mid"]["y"] = "x";
  ordered["mid"]["b"] = nlohmann::ordered_json::object();
  EXPECT_EQ(Encode(ordered), R"({"zeta":1,"alpha":[true,null],"mid":{"y":"x","b":{}}})");
  EXPECT_EQ(EncodeLine(ordered), Encode(ordered) + "\n");
  // The buffer starts with text in it to show that AppendEncoded adds to what is there instead of
  // replacing it, for both value types in turn.
  std::string pieces = "[";
  AppendEncoded(pieces, ordered);
  pieces += ',';
  AppendEncoded(pieces, sorted);
  EXPECT_EQ(pieces, "[" + Encode(ordered) + "," + Encode(sorted));
  EXPECT_EQ(Encode(nlohmann::json::array()), "[]");
  // Four bytes make one full base64 group ("aGkh") and one padded group ("/w=="). The 0xFF byte
  // brings in the "/" of the standard alphabet, which the string escapes leave alone.
  EXPECT_EQ(Encode(nlohmann::json::binary({'h', 'i', '!', 0xFF})), R"("aGkh/w==")");
}

// The prefix starts each line but the first, so the caller places the opening bracket. With ">"
// and two spaces, an element at level two begins with ">" and four spaces.
TEST(EncodeTest, Indent) {
  nlohmann::ordered_json v;
  // A braced list becomes an array unless each of its elements is a pair starting with a string,
  // so {1, 2} is an array here and the {{"e", "<"}} below is an object.
  v["a"] = {1, 2};
  v["b"] = nlohmann::ordered_json::object();
  v["c"] = nlohmann::ordered_json::array();
  v["d"] = {{"e", "<"}};
  EXPECT_EQ(EncodeIndent(v, ">", "  "),
            "{\n"
            ">  \"a\": [\n"
            ">    1,\n"
            ">    2\n"
            ">  ],\n"
            ">  \"b\": {},\n"
            ">  \"c\": [],\n"
            ">  \"d\": {\n"
            ">    \"e\": \"\\u003c\"\n"
            ">  }\n"
            ">}");
  // A scalar or an empty container has no inner lines, so neither prefix nor indent shows up.
  EXPECT_EQ(EncodeIndent(nlohmann::json(5), "", "\t"), "5");
  EXPECT_EQ(EncodeIndent(nlohmann::json::object(), "", "\t"), "{}");
}

// A record with a conversion to ordered_json alone. nlohmann::json cannot be constructed from it,
// which sends ToJson down its second branch and keeps the fields in written order.
struct Ordered {
  std::string name;
  int count = 0;
};
// Found by argument-dependent lookup, so it has to stay in the namespace of Ordered. Adding an
// overload for nlohmann::json would switch ToJson to the first branch and sort the keys.
void to_json(nlohmann::ordered_json& j, const Ordered& o) {
  j = nlohmann::ordered_json{{"name", o.name}, {"count", o.count}};
}

// Covers the templated overloads. A literal such as "x<" or 3.0 converts equally well to both json
// types, so without the template these calls would be ambiguous.
TEST(EncodeTest, OtherValues) {
  EXPECT_EQ(Encode(Ordered{"x", 2}), R"({"name":"x","count":2})");
  EXPECT_EQ(Encode(std::map<std::string, int>{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
  EXPECT_EQ(Encode("x<"), R"("x\u003c")");
  EXPECT_EQ(Encode(3.0), "3");
  EXPECT_EQ(EncodeLine(std::vector<int>{1, 2}), "[1,2]\n");
}

// Parses each text and compares its encoding, which shows both what the parser kept and what it
// normalised.
TEST(ParseTest, Accepted) {
  struct Case {
    std::string in;
    std::string reencoded;
  };
  const std::vector<Case> cases = {
      {R"( {"b":[1,-2,3.5,1e2,true,false,null],"a":"x"} )",
       R"({"a":"x","b":[1,-2,3.5,100,true,false,null]})"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709552000"},
      {"-0", "-0"},
      {"1E-400", "0"},
      {"0.1e+1", "1"},
      {R"("\u00e7\ud83d\ude00\ud800x\udc00\/\"\\\b\f\n\r\t")",
       "\"ç😀\uFFFDx\uFFFD/\\\"\\\\\\u0008\\u000c\\n\\r\\t\""},
      {R"("\ud800\u0041")", "\"\uFFFDA\""},
      {"\"a\xFF" "b\"", "\"a\uFFFDb\""},
      {R"({"a":1,"a":{"x":[]}})", R"({"a":{"x":[]}})"},
      {"[[],{}]", "[[],{}]"},
      {"\t\r\n\"\"", R"("")"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    // Stops the test before the result is dereferenced, as a failed parse holds an error and no
    // value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(Encode(*got), c.reencoded) << c.in;
  }
  auto ordered = ParseOrdered(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(Encode(*ordered), R"({"z":1,"a":{"y":2,"b":3}})");

  // The kind is asserted directly because the encoding cannot show it: 3.0 is written as "3", just
  // like the integer.
  auto big = Parse("18446744073709551615");
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->is_number_unsigned());
  auto frac = Parse("3.0");
  ASSERT_TRUE(frac.has_value());
  EXPECT_TRUE(frac->is_number_float());
}

// Pins exact error texts, since callers and peers may see them; a change of wording in the parser
// must be made here too.
TEST(ParseTest, Rejected) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Input that stops early ("tru") is told apart from input that goes wrong ("trux"). "01" is
  // reported after the top-level value because 0 is already a whole number. A bad character is
  // named by its single byte, so the two bytes of "ç" are reported as "Ã", the character with the
  // code 0xC3. The 10001 brackets hit the depth limit before the missing end is noticed.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xC3\xA7", "invalid character 'Ã' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {std::string(10001, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.message) << c.in;
    // The error wraps kErrSyntax without its text appearing in the message, which the exact
    // comparison above would refuse.
    EXPECT_TRUE(errors::Is(got.error(), kErrSyntax)) << c.in;
  }
  // 1e999 fits the grammar but no double, so the error has to quote the number itself and not a
  // character.
  auto huge = Parse("[1e999]");
  ASSERT_FALSE(huge.has_value());
  EXPECT_THAT(huge.error().Message(), HasSubstr("1e999"));
}

// Exactly 10000 levels are accepted, one below the rejected case in the table above. Encoding the
// result checks that the encoder copes with the same depth.
TEST(ParseTest, DeepNestingWithinLimit) {
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto got = Parse(deep);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Encode(*got), deep);
}

// n copies of item joined by commas inside brackets.
std::string ArrayOf(std::size_t n, std::string_view item) {
  // The brackets count as one value themselves, so an array of n scalars is n + 1 values to the
  // parse bounds. With n of 0 the text is "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out + "]";
}

TEST(ParseBoundsTest, ValuesPastTheBoundStopTheParse) {
  // Every scalar, array and object counts, an object's member once (its key goes with it).
  struct Case {
    std::string in;
    std::size_t values;
  };
  // Worked counts: {"a":1,"b":[true,null]} is the object, the 1, the array, true and null, which
  // makes 5. Each "[[]]" is two arrays, so 33 of them inside the outer one give 1 + 66 = 67.
  const std::vector<Case> cases = {
      {"[0]", 2},
      {"[{}]", 2},
      {R"({"a":1,"b":[true,null]})", 5},
      {ArrayOf(99, "{}"), 100},
      {ArrayOf(33, "[[]]"), 67},
      {R"([{"k":"v"},"long text beyond sixteen bytes",-1.5])", 5},
  };
  for (const auto& c : cases) {
    auto within = Parse(c.in, {.max_values = c.values});
    ASSERT_TRUE(within.has_value()) << c.in << ": " << within.error().Message();
    EXPECT_EQ(*within, *Parse(c.in)) << c.in;
    // The smallest count in the table is 2, so this bound stays at 1 or more. A case with one
    // value would give 0 here, which means no bound.
    auto past = Parse(c.in, {.max_values = c.values - 1});
    ASSERT_FALSE(past.has_value()) << c.in;
    EXPECT_TRUE(errors::Is(past.error(), kErrTooManyValues)) << c.in;
    // Hitting a bound says nothing about the grammar, so callers must be able to tell it from
    // malformed text.
    EXPECT_FALSE(errors::Is(past.error(), kErrSyntax)) << c.in;
  }
}

TEST(ParseBoundsTest, AMegabyteOfTinyValuesStopsAtTheBound) {
  // About 40 bytes made for each byte of text when parsed whole.
  const std::string tiny = ArrayOf(std::size_t{1} << 18, "{}");
  // Overwritten by each call of hold, so it ends as the last amount asked for.
  std::size_t asked = 0;
  auto got = Parse(tiny, {.max_values = 4096, .hold = [&](std::size_t bytes) {
                            asked = bytes;
                            return true;
                          }});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kErrTooManyValues));
  // 4096 values at 128 bytes are 524288 bytes, exactly eight steps of 64 KiB. The next value would
  // pass both the bound and the eighth step; that no ninth step was asked for shows the value
  // bound is checked first.
  EXPECT_EQ(asked, 4096 * kParsedValueBytes);
}

TEST(ParseBoundsTest, RoomIsAskedBeforeEachStepIsPassed) {
  // 65536 / 128 = 512 values fill one step. The sizes below subtract one item to make up for the
  // array itself.
  const std::size_t per_step = kParseHoldStep / kParsedValueBytes;
  std::vector<std::size_t> asked;
  const auto record = [&](std::size_t bytes) {
    asked.push_back(bytes);
    return true;
  };
  // The first step is free: a small text asks for nothing.
  auto small = Parse(ArrayOf(per_step - 1, "0"), {.hold = record});
  ASSERT_TRUE(small.has_value());
  EXPECT_TRUE(asked.empty());
  auto three = Parse(ArrayOf(3 * per_step - 1, "0"), {.hold = record});
  ASSERT_TRUE(three.has_value());
  // 1536 values fill three steps. Value 513 asks for 131072 bytes and value 1025 for 196608: each
  // request is the running total, not the increase, so a caller that adds the requests up would
  // count too much.
  EXPECT_EQ(asked, (std::vector<std::size_t>{2 * kParseHoldStep, 3 * kParseHoldStep}));
  // A long string's bytes count besides its value.
  asked.clear();
  // Array and string count 128 bytes each and the text 65536 more, 65792 together. That is just
  // past the first step, and the request is rounded up to two whole steps.
  auto text = Parse("[\"" + std::string(kParseHoldStep, 'x') + "\"]", {.hold = record});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(asked, (std::vector<std::size_t>{2 * kParseHoldStep}));

  // A refusal stops the parse before it grows past the room it had.
  std::size_t calls = 0;
  auto refused = Parse(ArrayOf(10 * per_step, "{}"), {.hold = [&](std::size_t) {
                                                        ++calls;
                                                        return false;
                                                      }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), kErrNoRoom));
  // One call shows that a refusal is final: the parse does not ask again or go on with less.
  EXPECT_EQ(calls, 1u);
}

// The members of an object as (key quoted, value encoded), in key order: keys that are not
// UTF-8 are compared as bytes and shown with their escapes.
std::vector<std::pair<std::string, std::string>> Members(const nlohmann::json& obj) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : obj.items()) out.emplace_back(unicode::Quote(k), Encode(v));
  return out;
}

// Compares both key modes on the same text, member by member, so that a merge shows up as a
// missing entry.
TEST(ParseKeysTest, KeysAsSentKeepTheirBytesAndTextsAreRepairedAlike) {
  using M = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string in;
    M as_sent;   // the members of the object (of "x" when there is one)
    M repaired;  // the same under Keys::kRepaired
  };
  const std::vector<Case> cases = {
      {"{\"a\xff" "b\":1,\"a\\ufffdb\":2}",
       {{R"("a�b")", "2"}, {R"("a\xffb")", "1"}},
       {{R"("a�b")", "2"}}},
      {R"({"a\ud800b":1,"a\ufffdb":2})",
       {{R"("a\xed\xa0\x80b")", "1"}, {R"("a�b")", "2"}},
       {{R"("a�b")", "2"}}},
      {R"({"\udc00":1,"\ud800\u0041":2,"\ud83d\ude00":3})",
       {{R"("\xed\xa0\x80A")", "2"}, {R"("\xed\xb0\x80")", "1"}, {R"("😀")", "3"}},
       {{R"("�")", "1"}, {R"("�A")", "2"}, {R"("😀")", "3"}}},
      // Raw surrogate bytes are kept as sent, and so meet the escape that spells them: both
      // are keys no store keeps.
      {"{\"\xed\xa0\x80\":1,\"\\ud800\":2}", {{R"("\xed\xa0\x80")", "2"}},
       {{R"("�")", "2"}, {R"("���")", "1"}}},
      // Texts are repaired in either mode.
      {"{\"x\":{\"k\xff\":\"v\xff\",\"t\":[\"\\ud800\"]}}",
       {{R"("k\xff")", R"("v�")"}, {R"("t")", R"(["�"])"}},
       {{R"("k�")", R"("v�")"}, {R"("t")", R"(["�"])"}}},
      {R"({"ç":1,"a":{"b":"c"},"a":2})", {{R"("a")", "2"}, {R"("ç")", "1"}},
       {{R"("a")", "2"}, {R"("ç")", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(unicode::Quote(c.in));
    auto sent = Parse(c.in, {}, Keys::kAsSent);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    auto fixed = Parse(c.in, {}, Keys::kRepaired);
    ASSERT_TRUE(fixed.has_value()) << fixed.error().Message();
    // Looks for "x" first because reading a missing key of a const object through [] is undefined.
    // It returns a copy, so the result does not depend on the parsed value living on.
    const auto inner = [](const nlohmann::json& v) { return v.contains("x") ? v["x"] : v; };
    EXPECT_EQ(Members(inner(*sent)), c.as_sent);
    EXPECT_EQ(Members(inner(*fixed)), c.repaired);
    EXPECT_EQ(Members(inner(*Parse(c.in))), c.repaired) << "repaired is the default";
  }
  // What the store's rule sees: a key as sent that is not UTF-8 is found and named.
  auto sent = Parse(R"({"input":{"ok":1,"a\ud800b":2}})", {}, Keys::kAsSent);
  ASSERT_TRUE(sent.has_value());
  auto unkept = FindUnkeptKey(*sent, "config");
  ASSERT_TRUE(unkept);
  EXPECT_EQ(unkept->Path, "config.input");
  EXPECT_EQ(unicode::Quote(unkept->Key), R"("a\xed\xa0\x80b")");
  // The same text read in the default mode has its key repaired to valid UTF-8, so the store's
  // rule finds nothing to refuse. This is why a request that saves its input needs keys as sent.
  EXPECT_FALSE(FindUnkeptKey(*Parse(R"({"input":{"a\ud800b":2}})"), "config"));
}

// The key mode may change which bytes a key holds but not where a parse fails or what it counts.
// The inputs fail inside the key, after it, in an escape following a lone surrogate, and after the
// whole value.
TEST(ParseKeysTest, KeysAsSentKeepTheSameErrorsAndBounds) {
  for (const std::string& in :
       {std::string("{\"a\xff"), std::string("{\"a\\ud800\" 1}"), std::string("{\"\\ud800\\u12g4\":1}"),
        std::string("{\"a\xff\":1} x")}) {
    auto sent = Parse(in, {}, Keys::kAsSent);
    auto fixed = Parse(in);
    ASSERT_FALSE(sent.has_value()) << unicode::Quote(in);
    ASSERT_FALSE(fixed.has_value()) << unicode::Quote(in);
    EXPECT_EQ(sent.error().Message(), fixed.error().Message()) << unicode::Quote(in);
  }
  // Three values: the object, the array and the 1. The key adds none, whether or not its bytes are
  // valid.
  const std::string three = "{\"a\xff\":[1]}";
  EXPECT_TRUE(Parse(three, {.max_values = 3}, Keys::kAsSent).has_value());
  auto past = Parse(three, {.max_values = 2}, Keys::kAsSent);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(errors::Is(past.error(), kErrTooManyValues));
}

// A text cut anywhere inside a value is ended as briefly as the parser allows, and what ends it
// makes a text the parser reads whole.
TEST(ReadOpenEndTest, ATextCutShortIsEndedByTheParsersOwnGrammar) {
  struct Case {
    std::string text;
    std::optional<std::string> close;  // nothing: a whole value, or no JSON begins so
    std::string inner;
    bool outer_object = false;
    bool outer_empty = false;
  };
  const std::vector<Case> cases = {
      {"", "null", "null"},
      {"  ", "null", "null"},
      {"tr", "ue", "ue"},
      {"{", "}", "", true, true},
      {"{ \n", "}", "", true, true},
      {"[", "]", ""},
      {R"({"a")", R"(:null})", ":null", true},
      {R"({"a)", R"(":null})", R"(":null)", true},
      {R"({"a\u1)", R"(000":null})", R"(000":null)", true},
      {R"({"a":)", "null}", "null", true},
      {R"({"a":1,)", R"("":null})", R"("":null)", true},
      {R"({"a":1)", "}", "", true},
      {R"({"a":[1,tr)", "ue]}", "ue]", true},
      {R"({"a":{"b":"x\)", R"(n"}})", R"(n"})", true},
      {R"(["\ud800\u12)", R"(00"])", R"(00")"},
      {"[-", "0]", "0"},
      {"[1.", "0]", "0"},
      {"[1e+", "0]", "0"},
      {"[1", "]", ""},
      {"12", "", ""},
      {"[1" + std::string(400, '0'), "]", ""},  // out of range only if it ends here
      {"[f", "alse]", "alse"},
      {"{}", std::nullopt, ""},
      {"{} x", std::nullopt, ""},
      {R"({"a" 1)", std::nullopt, ""},
      {"[1,]", std::nullopt, ""},
      {"[01", std::nullopt, ""},
      {"[\"a\x01", std::nullopt, ""},
      {"[nul!", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto got = ReadOpenEnd(c.text);
    ASSERT_EQ(got.has_value(), c.close.has_value()) << c.text;
    // The assertion above has already matched an expected nothing, and there is no ending to
    // compare.
    if (!got) continue;
    EXPECT_EQ(got->close, *c.close) << c.text;
    EXPECT_EQ(got->inner, c.inner) << c.text;
    EXPECT_EQ(got->outer_object, c.outer_object) << c.text;
    EXPECT_EQ(got->outer_empty, c.outer_empty) << c.text;
    // Leaves out the text with 400 zeros: ended with "]" it fits the grammar, but its number is
    // beyond a double and Parse returns an error for it.
    if (c.text.size() < 100) {
      EXPECT_TRUE(Parse(c.text + got->close).has_value()) << c.text << got->close;
    }
  }
}

TEST(FieldTest, ExactThenFolded) {
  auto obj = Parse(R"({"NAME":1,"name":2,"Σοφία":3,"İd":4,"Id":5})");
  ASSERT_TRUE(obj.has_value());
  struct Case {
    // Compared by address, which proves that Field returns the member inside the object and not an
    // equal copy.
    std::string name;
    const nlohmann::json* want;
  };
  // The keys used with [] here exist in the object, so none of these lookups inserts a member.
  // "Name" matches both spellings when folded, and "NAME" wins because upper case sorts first.
  const std::vector<Case> cases = {
      {"name", &(*obj)["name"]},
      {"NAME", &(*obj)["NAME"]},
      {"Name", &(*obj)["NAME"]},  // first folded match in key order
      {"ΣΟΦΊΑ", &(*obj)["Σοφία"]},
      {"id", &(*obj)["Id"]},  // 'İ' does not fold to 'i'
      {"missing", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(Field(*obj, c.name), c.want) << c.name;
  EXPECT_EQ(Field(nlohmann::json::array({1}), "x"), nullptr);

  nlohmann::ordered_json ordered = {{"b", 1}, {"B", 2}};
  ASSERT_NE(Field(ordered, "b"), nullptr);
  EXPECT_EQ(*Field(ordered, "b"), 1);
}

// Holds one object with a member for each kind the readers tell apart. The framework builds the
// fixture anew for each test. "whole" and "exp" hold integral values that are stored as doubles
// because of how they are written.
class ReadTest : public ::testing::Test {
 protected:
  nlohmann::json obj = *Parse(R"({
    "s": "x", "b": true, "i": 42, "neg": -7, "big": 9223372036854775807,
    "huge": 18446744073709551615, "f": 1.5, "whole": 3.0, "exp": 1e2, "n": null,
    "tags": ["a", null, "b"], "mixed": ["a", 1], "o": {"k": 1}, "Upper": "u"
  })");
};

// An Error tests true when it holds an error, so EXPECT_FALSE around Read means that the read
// succeeded or found nothing to read.
TEST_F(ReadTest, Strings) {
  std::string s = "keep";
  EXPECT_FALSE(Read(obj, "absent", s));
  EXPECT_FALSE(Read(obj, "n", s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(Read(obj, "s", s));
  EXPECT_EQ(s, "x");
  // The member is spelled "Upper"; the readers find it through the folded lookup of Field.
  EXPECT_FALSE(Read(obj, "upper", s));
  EXPECT_EQ(s, "u");
  Error err = Read(obj, "i", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(json: cannot unmarshal number 42 into field "i" of type string)");
  EXPECT_EQ(s, "u");
}

TEST_F(ReadTest, Scalars) {
  bool b = false;
  EXPECT_FALSE(Read(obj, "b", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(Read(obj, "s", b));

  struct IntCase {
    std::string field;
    bool ok;
    std::int64_t want;
  };
  // The written form decides: 3.0 and 1e2 are refused although their values are whole, as both
  // were parsed to doubles. 18446744073709551615 is an integer but beyond int64.
  const std::vector<IntCase> ints = {
      {"i", true, 42},       {"neg", true, -7},     {"big", true, INT64_MAX},
      {"huge", false, 0},    {"f", false, 0},       {"whole", false, 0},
      {"exp", false, 0},     {"s", false, 0},       {"o", false, 0},
  };
  for (const auto& c : ints) {
    // -1 is not among the expected values, so it still being there after an error shows that the
    // target was left alone.
    std::int64_t v = -1;
    Error err = Read(obj, c.field, v);
    EXPECT_EQ(!err, c.ok) << c.field;
    EXPECT_EQ(v, c.ok ? c.want : -1) << c.field;
    if (err) {
      EXPECT_THAT(err.Message(), HasSubstr("\"" + c.field + "\"")) << c.field;
      EXPECT_THAT(err.Message(), HasSubstr("int64")) << c.field;
    }
  }
  int small = -1;
  EXPECT_FALSE(Read(obj, "i", small));
  EXPECT_EQ(small, 42);
  EXPECT_TRUE(Read(obj, "big", small));  // does not fit an int
  EXPECT_EQ(small, 42);
  EXPECT_EQ(Read(obj, "f", small).Message(),
            R"(json: cannot unmarshal number 1.5 into field "f" of type int)");

  double d = 0;
  // The reverse direction is allowed: an integer member may be read into a double.
  EXPECT_FALSE(Read(obj, "i", d));
  EXPECT_EQ(d, 42.0);
  EXPECT_FALSE(Read(obj, "f", d));
  EXPECT_EQ(d, 1.5);
  EXPECT_TRUE(Read(obj, "b", d));
  EXPECT_EQ(d, 1.5);
}

TEST_F(ReadTest, ListsAndAny) {
  std::vector<std::string> tags = {"keep"};
  EXPECT_FALSE(Read(obj, "tags", tags));
  // A null element takes its place as an empty string, so positions are kept, and the list
  // replaces what the target held.
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "b"}));
  tags = {"keep"};
  Error err = Read(obj, "mixed", tags);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("\"mixed\""));
  // The first element of "mixed" is a valid string, yet the target is unchanged: the list is
  // handed over only once each element has been read.
  EXPECT_EQ(tags, std::vector<std::string>{"keep"});
  EXPECT_TRUE(Read(obj, "s", tags));

  nlohmann::json any = "keep";
  EXPECT_FALSE(Read(obj, "n", any));
  EXPECT_EQ(any, "keep");
  EXPECT_FALSE(Read(obj, "o", any));
  EXPECT_EQ(Encode(any), R"({"k":1})");
}

TEST_F(ReadTest, Optionals) {
  std::optional<int> count;
  EXPECT_FALSE(Read(obj, "absent", count));
  EXPECT_FALSE(Read(obj, "n", count));
  EXPECT_FALSE(count.has_value());
  EXPECT_FALSE(Read(obj, "i", count));
  EXPECT_EQ(count, 42);
  EXPECT_FALSE(Read(obj, "n", count));  // null leaves a set value alone
  EXPECT_EQ(count, 42);
  // The optional reader works on a local value and assigns it after success, so a type error
  // neither clears nor alters what was set.
  EXPECT_TRUE(Read(obj, "s", count));
  EXPECT_EQ(count, 42);

  std::optional<std::string> name;
  EXPECT_FALSE(Read(obj, "s", name));
  EXPECT_EQ(name, "x");
}

struct IntegerCase {
  const char* text;
  const char* want;  // the encoding of the integer, nullptr when the text holds none
  bool is_unsigned = false;
};

// Takes the parser as a function pointer so that both integer readers face the same checks. It
// returns void because ASSERT_TRUE leaves the function with a plain return.
void expectIntegers(std::optional<nlohmann::json> (*parse)(std::string_view),
                    const std::vector<IntegerCase>& cases) {
  for (const IntegerCase& c : cases) {
    auto got = parse(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(Encode(*got), c.want) << c.text;
    // Checks the stored kind, which the encoded digits do not reveal: a value that fits int64 must
    // be signed even when it is positive.
    EXPECT_EQ(got->is_number_unsigned(), c.is_unsigned) << c.text;
  }
}

TEST(NumberTest, IntegersOfTextKeepTheirExactValue) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so it exposes a
  // detour through floating point. 9223372036854775808 fits int64 with a minus sign; without one
  // it is one too large and becomes a uint64.
  const std::vector<IntegerCase> cases = {
      {"9007199254740993", "9007199254740993"},
      {"+123456789012345678", "123456789012345678"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"007", "7"},
      {"+0", "0"},
      {"-0", nullptr},  // stays the float -0
      {"18446744073709551616", nullptr},
      {"-9223372036854775809", nullptr},
      {"1.0", nullptr},
      {"1e3", nullptr},
      {" 1", nullptr},
      {"--1", nullptr},
      {"-", nullptr},
      {"", nullptr},
  };
  expectIntegers(ParseInteger, cases);
}

TEST(NumberTest, WholeNumbersKeepEveryDigitWhateverZeroFractionTheyCarry) {
  // A fraction is dropped only when it is made of zeros, which "2.50" and "2.05" test from both
  // ends. The range limits apply to the digits before the point, so 2^64 is refused with ".0" as
  // well.
  const std::vector<IntegerCase> cases = {
      {"9007199254740993", "9007199254740993"},
      {"9007199254740993.0", "9007199254740993"},
      {"9007199254740993.00", "9007199254740993"},
      {"9007199254740993.", "9007199254740993"},
      {"-9223372036854775808.000", "-9223372036854775808"},
      {"+18446744073709551615.0", "18446744073709551615", true},
      {"0.0", "0"},
      {"-0.00", nullptr},  // a negative zero, as ParseInteger reads "-0"
      {"2.50", nullptr},
      {"2.05", nullptr},
      {"1.0e3", nullptr},
      {"1e3", nullptr},
      {".0", nullptr},
      {"1.0.0", nullptr},
      {"1,0", nullptr},
      {"18446744073709551616.0", nullptr},
      {"", nullptr},
  };
  expectIntegers(ParseWholeNumber, cases);
}

TEST(NumberTest, PlainFloatsAreTheShortestDigitsWithoutExponent) {
  struct tc {
    double v;
    std::string want;
  };
  // The double nearest to 1e23 is 99999999999999991611392, but the single digit 1 already reads
  // back as it, so the output is 1 and 23 zeros. The largest double has 17 significant digits and
  // 292 zeros, 309 places in total; the smallest puts its 5 in place 324 after the point.
  for (const tc& c : std::vector<tc>{
           {1e23, "100000000000000000000000"},
           {4.35e22, "43500000000000000000000"},
           {1e308, "1" + std::string(308, '0')},
           {123456789012345678901234567890.0, "123456789012345680000000000000"},
           {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
           {18446744073709551616.0, "18446744073709552000"},
           {1e20, "100000000000000000000"},
           {2.5, "2.5"},
           {-2.5, "-2.5"},
           {3.0, "3"},
           {0.1, "0.1"},
           {1e-7, "0.0000001"},
           {5e-324, "0." + std::string(323, '0') + "5"},
           {0.0, "0"},
           {-0.0, "0"},  // a reader's zero has no sign
           {std::nan(""), "NaN"},
           {std::numeric_limits<double>::infinity(), "+Inf"},
           {-std::numeric_limits<double>::infinity(), "-Inf"},
       }) {
    EXPECT_EQ(FormatPlainFloat(c.v), c.want) << c.want;
  }
}

// A value where a text is wanted: null as each reader's word for nothing, a float in its plain
// form, a list or an object as its JSON.
TEST(PlainTextTest, Table) {
  using nlohmann::json;
  struct tc {
    json v;
    std::string want;
  };
  for (const tc& c : std::vector<tc>{
           {json(), ""},
           {3.0, "3"},
           {2.5, "2.5"},
           {1e20, "100000000000000000000"},
           // The shortest digits that read back, not the double's exact binary expansion
           // (99999999999999991611392).
           {1e23, "100000000000000000000000"},
           {4.35e22, "43500000000000000000000"},
           {123456789012345678901234567890.0, "123456789012345680000000000000"},
           {1e15, "1000000000000000"},
           {-0.0, "0"},
           {-7, "-7"},
           {true, "true"},
           {json::array({1, "a"}), R"([1,"a"])"},
           {json{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
           {json{{"h", "<b>&"}}, R"({"h":"\u003cb\u003e\u0026"})"},
           // Inside JSON a float is the encoder's: its exponent and its sign stay.
           {json{{"e", 1e23}, {"h", -0.0}}, R"({"e":1e+23,"h":-0})"},
           {"metin", "metin"},
       }) {
    EXPECT_EQ(PlainText(c.v), c.want) << c.v.dump();
  }
  // The second argument replaces the default empty text for null.
  EXPECT_EQ(PlainText(json(), "<nil>"), "<nil>");
}

// The short form of messages: plain digits between the two exponents, the same shortest digits
// with an exponent outside them.
TEST(NumberTest, FormatShortFloatSwitchesToAnExponentOutsideItsRange) {
  struct tc {
    double v;
    std::string g;   // exp_from 6
    std::string v21;  // exp_from 21
  };
  // The decimal exponent decides: 123456 has 5 and stays plain below 6, 1e6 has 6 and switches,
  // 0.0001 has -4 and is the last plain one on the small side. Digits are not cut to six as
  // printf's "%g" would do, so 1234567.5 keeps all of them in 1.2345675e+06.
  for (const tc& c : std::vector<tc>{
           {1.5, "1.5", "1.5"},
           {0.0001, "0.0001", "0.0001"},
           {0.00001, "1e-05", "1e-05"},
           {-1.5e-5, "-1.5e-05", "-1.5e-05"},
           {123456, "123456", "123456"},
           {1e6, "1e+06", "1000000"},
           {1234567.5, "1.2345675e+06", "1234567.5"},
           {1e20, "1e+20", "100000000000000000000"},
           {1e21, "1e+21", "1e+21"},
           {-0.0, "0", "0"},
           {std::nan(""), "NaN", "NaN"},
           {-std::numeric_limits<double>::infinity(), "-Inf", "-Inf"},
       }) {
    EXPECT_EQ(FormatShortFloat(c.v, 6), c.g) << c.g;
    EXPECT_EQ(FormatShortFloat(c.v, 21), c.v21) << c.v21;
  }
}

// One reader of a number written as text: what it takes, and what it leaves to the callers'
// own separators (blanks, commas) or refuses.
TEST(NumberTest, ParseFloatReadsAWholeDecimalText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct tc {
    std::string text;
    std::optional<double> want;
  };
  // Infinity is accepted when it is spelled out, but "1e400" is refused instead of turning into
  // it, so a number that is too large cannot pass as a deliberate infinity.
  for (const tc& c : std::vector<tc>{
           {"2", 2},
           {"+2", 2},
           {"-0.7", -0.7},
           {".5", 0.5},
           {"5.", 5},
           {"1e3", 1000},
           {"1E-3", 0.001},
           {"inf", inf},
           {"-Infinity", -inf},
           {"+INF", inf},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"-", std::nullopt},
           {"++1", std::nullopt},
           {"+-1", std::nullopt},
           {"--1", std::nullopt},
           {" 1", std::nullopt},
           {"1 ", std::nullopt},
           {"1,5", std::nullopt},
           {"0x10", std::nullopt},
           {"1e", std::nullopt},
           {"1e400", std::nullopt},
           {"nan(1)", std::nullopt},
           {"beş", std::nullopt},
       }) {
    EXPECT_EQ(ParseFloat(c.text), c.want) << c.text;
  }
  // NaN is unequal to itself and would fail the table's comparison, so it is checked here. The
  // sign of -0 also needs its own check, as -0 == 0 holds.
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
}

TEST(NumberTest, NumbersOfEveryKindCompareByTheirValues) {
  // Parsing the text lets its spelling choose the kind: "3" is an integer, "3.0" a double,
  // "18446744073709551615" unsigned.
  auto n = [](const char* text) { return *Parse(text); };
  const nlohmann::json nan = std::nan("");
  EXPECT_TRUE(CompareNumbers(n("9007199254740993"), n("9007199254740992")) > 0);
  EXPECT_TRUE(CompareNumbers(n("9007199254740993"), n("9007199254740992.0")) > 0);
  EXPECT_TRUE(CompareNumbers(n("18446744073709551615"), n("-1")) > 0);
  EXPECT_TRUE(CompareNumbers(n("-9223372036854775808"), n("18446744073709551615")) < 0);
  EXPECT_TRUE(CompareNumbers(n("3"), n("3.0")) == 0);
  EXPECT_TRUE(CompareNumbers(n("0"), n("-0")) == 0);
  // The text on the right reads as the double 2^64, one above the integer on the left. Converting
  // that integer to a double would round it up to the same value and hide the difference.
  EXPECT_TRUE(CompareNumbers(n("18446744073709551615"), n("1.8446744073709552e19")) < 0);
  EXPECT_TRUE(CompareNumbers(nan, nan) == std::partial_ordering::unordered);
  EXPECT_TRUE(CompareNumbers(n("1"), n("\"1\"")) == std::partial_ordering::unordered);

  // nlohmann's own == finds these equal; they are not.
  ASSERT_EQ(n(R"({"n":[18446744073709551615]})"), n(R"({"n":[-1]})"));
  EXPECT_FALSE(Equal(n(R"({"n":[18446744073709551615]})"), n(R"({"n":[-1]})")));
  ASSERT_EQ(n("9007199254740993"), n("9007199254740992.0"));
  EXPECT_FALSE(Equal(n("9007199254740993"), n("9007199254740992.0")));
  EXPECT_TRUE(Equal(n(R"({"a":[1,{"b":2.0}],"c":"x"})"), n(R"({"c":"x","a":[1.0,{"b":2}]})")));
  EXPECT_FALSE(Equal(n(R"({"a":1})"), n(R"({"b":1})")));
  EXPECT_FALSE(Equal(n("[1]"), n("[1,1]")));
  EXPECT_FALSE(Equal(n("1"), n("\"1\"")));
  // NaN compares as unordered, and Equal treats that as not equal even for the same object.
  EXPECT_FALSE(Equal(nan, nan));
}

}  // namespace
}  // namespace kuvo::json
