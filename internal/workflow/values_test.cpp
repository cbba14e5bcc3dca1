/*
 * Pins down the value layer of a run as tables and worked cases: path lookup and template
 * rendering, splitting a value into loop items, size ceilings, number fidelity, condition
 * operators and previews. The lookup and rendering tests start from a fresh scope built by
 * runScope, so no test depends on state left by another. Failures are checked by their exact
 * Turkish message, which makes the wording part of the contract. Where a limit exists, cases sit
 * on both sides of it, so moving a boundary by one byte or one item shows up here.
 */
#include "internal/workflow/values.hpp"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/json/json.hpp"
#include "testing/heap_meter.hpp"

namespace kuvo::workflow {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

// "fetch" has both a value and a node id, while "later" has only an id, so it stands for a node
// that has not run yet. The count is the float 2.0 on purpose: its text form is "2", yet its raw
// form must stay a float, so the two ways of resolving it can be told apart.
scope runScope() {
  scope s;
  s.vars["input"] = "dünya";
  s.vars["prev"] = "dünya";
  s.vars["conversationId"] = "";
  s.vars["fetch"] = json{{"items", json::array({json{{"name", "a"}}})}, {"count", 2.0}};
  s.node_ids = {"fetch", "later"};
  return s;
}

// An index past the end, a non-numeric index into a list and a member of a text all render empty
// without an error. Only an unknown first segment fails, and "item" is accepted even though this
// scope holds no such variable. Text that does not form a placeholder, such as "{{ a b }}" or
// "{input}", passes through unchanged.
TEST(Render, Table) {
  scope s = runScope();
  struct tc {
    const char* tmpl;
    const char* want;
  };
  for (const tc& c : std::vector<tc>{
           {"Merhaba {{ input }}!", "Merhaba dünya!"},
           {"[{{item}}]", "[]"},
           {"[{{later}}]", "[]"},
           {"{{fetch.items.0.name}}", "a"},
           {"{{fetch.items.1.name}}|{{fetch.items.x}}|{{fetch.items.-0.name}}", "||a"},
           {"{{input.length}}", ""},
           {"{{fetch.count}} adet", "2 adet"},
           {"{{ a b }} {input}", "{{ a b }} {input}"},
           {"{{fetch.items}}", R"([{"name":"a"}])"},
       }) {
    auto got = s.render(c.tmpl);
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

TEST(Render, UnknownVariableFailsWithTheRestRendered) {
  scope s = runScope();
  auto got = s.render("{{nosuch}} {{input}} {{other}}");
  ASSERT_FALSE(got);
  // Two names are unknown here, and the one met first, reading left to right, is reported.
  EXPECT_EQ(got.error().Message(), "bilinmeyen değişken \"nosuch\"");
}

TEST(ResolveValue, SinglePlaceholderKeepsType) {
  scope s = runScope();
  auto list = s.resolveValue("  {{ fetch.items }} ");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->is_array());
  auto number = s.resolveValue("{{fetch.count}}");
  ASSERT_TRUE(number);
  EXPECT_TRUE(number->is_number_float());
  auto text = s.resolveValue("liste: {{fetch.items}}");
  ASSERT_TRUE(text);
  // json(...) around a raw string makes a text value and parses nothing, so this expects the
  // list's encoded form inside a text, not a list.
  EXPECT_EQ(*text, json(R"(liste: [{"name":"a"}])"));

  auto any = s.renderAny(json{{"q", "{{input}}"}, {"n", 1}, {"l", json::array({"{{fetch.count}}"})}});
  ASSERT_TRUE(any);
  // The extra parentheses keep the macro from splitting the braced initializer at its commas. The
  // number 1 goes through untouched, and the placeholder inside the list yields the float itself.
  EXPECT_EQ(*any, (json{{"q", "dünya"}, {"n", 1}, {"l", json::array({2.0})}}));
  EXPECT_FALSE(s.renderAny(json{{"q", "{{nope}}"}}));
  for (const json& v : {json(), json::object(), json("x"), json::array({1}), json(3)}) {
    auto m = s.renderMap(v);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, json::object());
  }
}

// Every item source, with the limit above its count (all built) and below it (counted only).
TEST(ToList, Table) {
  struct Case {
    json v;
    std::vector<json> want;
  };
  // A text counts as a JSON array only if the whole of it parses. Otherwise it falls back to
  // lines: "[1,\n2" is never closed, so it gives the two items "[1," and "2". Trimming covers
  // Unicode spaces too, so a line holding only U+3000 and a carriage return is dropped.
  const Case cases[] = {
      {" a\n\n  b  \n", {"a", "b"}},
      {"\u00a0a\u2028\n\u3000\r\nb", {"a", "b"}},
      {"[1, 2]", {1.0, 2.0}},
      {" [ ] ", {}},
      {"[[1, [2]], {\"a,]\": \"[\\\"\"}, \"\\\\\"]", {json::array({1.0, json::array({2.0})}),
                                                      json{{"a,]", "[\""}}, "\\"}},
      {"[oops", {"[oops"}},
      {"[1,]", {"[1,]"}},
      {"[,1]", {"[,1]"}},
      {"[1] [2]", {"[1] [2]"}},
      {"[1}", {"[1}"}},
      {"[{]}", {"[{]}"}},
      {"[1e999]", {"[1e999]"}},
      {"[1,\n2", {"[1,", "2"}},
      {5, {5}},
      {json(), {}},
      {"   ", {}},
      {json::array({"x", "y"}), {"x", "y"}},
  };
  for (const Case& c : cases) {
    auto all = toList(c.v, c.want.size());
    ASSERT_TRUE(all) << c.v.dump();
    // JSON numbers compare by value across integer and float, so the 1.0 expected above matches a
    // 1 read from the text.
    EXPECT_EQ(all->Items, c.want) << c.v.dump();
    EXPECT_EQ(all->Count, c.want.size()) << c.v.dump();
    // With no items, size() - 1 would wrap around to the largest size_t, and no limit lies below
    // zero anyway.
    if (c.want.empty()) continue;
    auto over = toList(c.v, c.want.size() - 1);
    ASSERT_TRUE(over) << c.v.dump();
    EXPECT_THAT(over->Items, ElementsAre()) << c.v.dump();
    EXPECT_EQ(over->Count, c.want.size()) << c.v.dump();
  }
}

// A text of a million short lines, or a JSON array of a hundred thousand members, is counted
// without the items being built: what toList holds at once stays within a copy of the text.
TEST(ToList, CountsALongListWithoutBuildingIt) {
  if (!testing::HeapMeter::Available()) GTEST_SKIP() << "heap counting needs the sanitizer build";
  std::string lines;
  for (int i = 0; i < 1000000; ++i) lines += "a\n";
  std::string members = "[";
  for (int i = 0; i < 100000; ++i) members += "1,";
  // Overwrites the last comma with the closing bracket, since a trailing comma would turn the text
  // into plain lines instead of an array.
  members.back() = ']';
  struct Case {
    std::string text;
    std::size_t count;
  };
  for (const Case& c : {Case{lines, 1000000}, Case{members, 100000}}) {
    // Built before the meter, so that the peak covers what toList allocates and not this copy of
    // the input.
    const json v = c.text;
    testing::HeapMeter m;
    auto got = toList(v, kMaxLoopItems);
    const std::int64_t peak = m.Peak();
    ASSERT_TRUE(got) << c.count;
    EXPECT_EQ(got->Count, c.count);
    EXPECT_THAT(got->Items, ElementsAre());
    EXPECT_LT(peak, static_cast<std::int64_t>(c.text.size() + (64 << 10))) << c.count;
  }
}

const char* const kValueTooLarge = "değer boyut sınırı aşıldı (bir değer en çok 2 MB olabilir)";

TEST(Ceilings, RenderingStopsAtTheCeilingOfOneValue) {
  scope s = runScope();
  // Two of these fill the ceiling exactly. The failing templates then pass it by a literal "!", by
  // a third value, and by the single space between two placeholders.
  s.vars["half"] = std::string(kMaxValueBytes / 2, 'x');
  auto exact = s.render("{{half}}{{half}}");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxValueBytes);
  for (const char* tmpl : {"{{half}}{{half}}!", "{{half}}{{half}}{{half}}", "{{half}} {{ half }}"}) {
    auto got = s.render(tmpl);
    ASSERT_FALSE(got) << tmpl;
    EXPECT_EQ(got.error().Message(), kValueTooLarge) << tmpl;
  }
  // A failed lookup before the ceiling is still the error reported.
  EXPECT_EQ(s.render("{{nosuch}}{{half}}{{half}}{{half}}").error().Message(),
            "bilinmeyen değişken \"nosuch\"");

  // Raw values count too when a setting is rendered into a list or an object.
  EXPECT_TRUE(s.renderAny(json{{"a", "{{half}}"}}));
  // One raw copy fits, as the line above shows. Two do not, whether they are members of an object
  // or elements of a nested list, because one budget is spent across the whole value being built.
  for (const json& v : {json{{"a", "{{half}}"}, {"b", " {{half}} "}},
                        json{{"a", json::array({"{{half}}", "{{half}}"})}}}) {
    auto got = s.renderAny(v);
    ASSERT_FALSE(got) << v.dump().size();
    EXPECT_EQ(got.error().Message(), kValueTooLarge);
  }
}

TEST(Ceilings, JSONOfManySmallValuesIsRefusedBeforeItIsRead) {
  // Three bytes of text per empty list, several times that once read.
  auto lists = [](int n) {
    // Gives n + 1 empty lists, the last one closing the array: lists(1000) holds 1001 items, and
    // lists(100000) is only 300,004 bytes of text.
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += "[],";
    return out + "[]]";
  };
  const std::string many = lists(100000);
  EXPECT_EQ(decodeJSON(many).error().Message(), kValueTooLarge);
  // The size error comes back even though the list is also longer than the item limit, so a caller
  // cannot count on getting a Count for such a text.
  EXPECT_EQ(toList(many, kMaxLoopItems).error().Message(), kValueTooLarge);
  // Commas and brackets inside texts are not values.
  const std::string text = "[\"" + std::string(300000, ',') + "\"]";
  ASSERT_TRUE(decodeJSON(text));
  auto few = toList(lists(1000), 2000);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->Items.size(), 1001u);
}

TEST(Ceilings, VariablesOfARunStayWithinTheirCeilings) {
  scope s;
  const std::string mib(std::size_t{1} << 20, 'x');
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the variable was
  // stored. Seven texts of 1 MiB fit; an eighth brings the texts alone to 8 MiB, before the fixed
  // cost of each value.
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(s.set("v" + std::to_string(i), mib)) << i;
  Error over = s.set("v7", mib);
  EXPECT_EQ(over.Message(),
            "yürütme bellek sınırı aşıldı (bir yürütmenin değerleri toplam en çok 8 MB olabilir)");
  EXPECT_FALSE(s.vars.contains("v7"));
  // Replacing a variable counts its new value in place of the old one.
  EXPECT_FALSE(s.set("v0", mib + "y"));
  s.reset("v1", std::nullopt);
  EXPECT_FALSE(s.vars.contains("v1"));
  // The same write failed above. It fits now because reset gave back the bytes counted for v1.
  EXPECT_FALSE(s.set("v7", mib));

  // The text alone equals the ceiling, and its fixed cost takes it over, whereas render accepts a
  // text of exactly that length. The run's total would be passed as well, so the message also
  // shows that the limit of one value is checked first.
  EXPECT_EQ(s.set("huge", std::string(kMaxValueBytes, 'x')).Message(), kValueTooLarge);
  EXPECT_FALSE(s.vars.contains("huge"));
}

// 9007199254740993 is 2^53 + 1, which a double would round to ...992, and 18446744073709551615 is
// the largest unsigned 64-bit integer. Either would change if the copy went through a double.
TEST(NormalizeConfig, NumbersKeepWhatTheyAre) {
  auto config = kuvo::json::Parse(
      R"({"limit": 3, "nested": {"n": [9007199254740993, 18446744073709551615, 2.5, -0]}})");
  ASSERT_TRUE(config);
  json out = normalizeConfig(*config);
  EXPECT_EQ(kuvo::json::Encode(out),
            R"({"limit":3,"nested":{"n":[9007199254740993,18446744073709551615,2.5,-0]}})");
  EXPECT_EQ(normalizeConfig(json()), json::object());
}

TEST(DecodeJSON, IntegersStayTheSameIntegers) {
  auto got = decodeJSON(R"({"a": 123456789012345678, "b": [18446744073709551615, 1.5e300]})");
  ASSERT_TRUE(got);
  EXPECT_EQ(kuvo::json::Encode(*got),
            R"({"a":123456789012345678,"b":[18446744073709551615,1.5e+300]})");
}

// Numbers are tried first and texts are the fallback: "1e2" equals "100", while "1e400" is out of
// range and matches only as the same text. Against 9007199254740992.5 both sides become doubles
// and round to 9007199254740992, hence equal. As texts, eq respects case, but contains,
// starts_with and ends_with fold it, treating I, ı, İ and i as one letter.
TEST(EvalCondition, Table) {
  struct tc {
    const char* op;
    const char* left;
    const char* right;
    bool want;
  };
  for (const tc& c : std::vector<tc>{
           {"eq", "10", "10.0", true},
           // Two integers compare exactly, beyond what a double holds too.
           {"eq", "9007199254740993", "9007199254740992", false},
           {"ne", "9007199254740993", "9007199254740992", true},
           {"gt", "9007199254740993", "9007199254740992", true},
           {"gte", "9007199254740992", "9007199254740993", false},
           {"lt", "9007199254740992", "9007199254740993", true},
           {"lte", "9007199254740993", "9007199254740992", false},
           {"eq", "123456789012345678", "123456789012345680", false},
           {"gt", "18446744073709551615", "18446744073709551614", true},
           {"lt", "-9223372036854775808", "-9223372036854775807", true},
           {"gt", "18446744073709551615", "-1", true},
           {"eq", " +007 ", "7", true},
           {"eq", "-0", "0", true},
           // A whole number keeps every digit whatever zero fraction it is written with.
           {"eq", "9007199254740993", "9007199254740992.0", false},
           {"eq", "9007199254740993.00", "9007199254740993", true},
           {"lt", "9007199254740992.0", "9007199254740993.", true},
           // Either side not a whole number: as doubles, as before.
           {"eq", "9007199254740993", "9007199254740992.5", true},
           {"eq", "18446744073709551617", "18446744073709551616", true},
           {"eq", "abc", "ABC", false},
           {"eq", "NaN", "NaN", false},
           {"eq", "0x1p-2", "0.25", true},
           {"eq", " inf ", "+Infinity", true},
           {"eq", "-0X1P-2", "-0.25", true},
           // No number: compared as the texts they are.
           {"eq", "nan(1)", "nan(1)", true},
           {"eq", "1e400", "1e400", true},
           {"ne", "1e2", "100", false},
           {"ne", "a", "b", true},
           {"gt", "10", "9", true},
           {"gte", "9", "9", true},
           {"lt", "-1", ".5", true},
           {"lte", "2", "1", false},
           {"contains", "Merhaba Dünya", "dünya", true},
           {"contains", "KIRMIZI", "kırmızı", true},  // any case covers Turkish capitals
           {"contains", "IŞIK SOKAĞI", "ışık", true},
           {"contains", "ÇAĞRI", "çağrı", true},
           {"ends_with", "DİYARBAKIR", "bakır", true},
           {"starts_with", "ığdır", "IĞ", true},
           {"starts_with", "Izmir", "İZ", true},
           {"not_contains", "IĞDIR", "ığ", false},
           {"contains", "sişe", "şişe", false},  // only case is folded: ş and s stay apart
           {"contains", "kar", "kâr", false},
           {"eq", "IŞIK", "ışık", false},
           {"contains", "İstanbul", "istanbul", true},
           {"contains", "x", "", true},
           {"not_contains", "abc", "d", true},
           {"starts_with", "Merhaba", "mer", true},
           {"ends_with", "Merhaba", "HABA", true},
           {"empty", "   ", "anything", true},
           {"not_empty", "a", "", true},
       }) {
    auto got = evalCondition(c.op, c.left, c.right);
    ASSERT_TRUE(got) << c.op << " " << c.left << " " << c.right << ": "
                     << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.op << " " << c.left << " " << c.right;
  }
}

// The ordering operators have no text fallback: one side that is not a number is an error, not
// false. The message quotes the operator and both sides.
TEST(EvalCondition, Errors) {
  auto ordering = evalCondition("gt", "a", "1");
  ASSERT_FALSE(ordering);
  EXPECT_EQ(ordering.error().Message(),
            "\"gt\" sayısal karşılaştırma için sayı gerekli (sol=\"a\", sağ=\"1\")");
  auto op = evalCondition("like", "a", "b");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().Message(), "geçersiz operatör: \"like\"");
  // Hexadecimal needs its binary exponent to count as a number.
  EXPECT_FALSE(evalCondition("gt", "0x10", "1"));
}

// Each ş takes two bytes in UTF-8, so a limit counted in bytes would cut the first text in half.
// Its surrounding spaces and newline make it 2003 characters, which shows that trimming comes
// before counting.
TEST(Preview, CutsAt2000Runes) {
  std::string exact;
  for (int i = 0; i < 2000; ++i) exact += "ş";
  EXPECT_EQ(preview("  " + exact + "\n"), exact);
  EXPECT_EQ(preview(exact + "ş"), exact + "…");
}

}  // namespace
}  // namespace kuvo::workflow
