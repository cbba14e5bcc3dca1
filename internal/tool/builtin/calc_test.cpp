/*
 * Checks arithmetic, failure messages and number reading with tables of inputs and exact expected
 * answers. Expression rows run through the real handler by way of calc, and reasonOf reduces each
 * outcome to a text that is empty for a success, so one comparison covers both kinds of row.
 * Values are read out of the reply only after that comparison has passed. The tables share no
 * state, so a row can be added or moved freely. Separate tests cover what a table row cannot
 * express, such as the sign of zero, the tool name in a failure and not-a-number.
 */
#include "internal/tool/builtin/calc.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/tool/builtin/test_helpers.hpp"

namespace kuvo::tool::builtin {
namespace {

using nlohmann::json;

using testutil::reasonOf;

// Runs the handler under the tool named calc.eval with a background context, so a row needs to
// supply only the input.
kuvo::Result<json> calc(const json& input) {
  return evalHandler(Context::Background(), testutil::toolNamed("calc.eval"), input);
}

// nested(2, "1") gives "((1))". The count must not be negative, because the cast to an unsigned
// size would turn it into a huge length.
std::string nested(int pairs, std::string_view inner) {
  return std::string(static_cast<std::size_t>(pairs), '(') + std::string(inner) +
         std::string(static_cast<std::size_t>(pairs), ')');
}

TEST(CalcTest, OutcomeTable) {
  struct Case {
    std::string expression;
    json variables;  // null: none
    double result;   // checked when reason is empty
    std::string reason;
  };
  // Many rows fix how operators group: "-2^2" is -4 because the power is taken before the sign,
  // "2^3^2" is 2^9 = 512 from the right, and "10-4-3" is 3 from the left. The rows with 63 and 64
  // pairs mark both sides of the depth limit. "foo(1/0)" reports the division, so arguments are
  // computed before the function name is looked up.
  const std::vector<Case> cases = {
      {"(1250*3)/4 + sqrt(16)", nullptr, 941.5, ""},
      {"fiyat * 3", {{"fiyat", 25}}, 75, ""},
      {"fiyat * 3", {{"fiyat", "25"}}, 75, ""},
      {"fiyat * 3", {{" fiyat ", 25}}, 75, ""},
      {"0.1+0.2", nullptr, 0.3, ""},
      {"1/3", nullptr, 0.333333333333333, ""},
      {"-2^2", nullptr, -4, ""},
      {"2^3^2", nullptr, 512, ""},
      {"2^-1", nullptr, 0.5, ""},
      {"2^-2", nullptr, 0.25, ""},
      {"2*-3", nullptr, -6, ""},
      {"--2", nullptr, 2, ""},
      {"10-4-3", nullptr, 3, ""},
      {"12/3/2", nullptr, 2, ""},
      {"-(2)^2", nullptr, -4, ""},
      {"(-2)^2", nullptr, 4, ""},
      {nested(63, "1"), nullptr, 1, ""},
      {nested(64, "1"), nullptr, 0, "ifade çok derin iç içe"},
      {"sqrt(sqrt(16))", nullptr, 2, ""},
      {"1/0", nullptr, 0, "sıfıra bölme"},
      {"1/-0", nullptr, 0, "sıfıra bölme"},
      {"5%0", nullptr, 0, "mod sıfır"},
      {"1/(10^400)", nullptr, 0, ""},
      {"10^400", nullptr, 0, "sonuç geçerli bir sayı değil (sıfıra bölme?)"},
      {"10^300", nullptr, 1e300, ""},
      {"sqrt(-1)", nullptr, 0, "sqrt negatif sayı tanımsız"},
      {"sqrt(-0)", nullptr, 0, ""},
      {"(-8)^(1/3)", nullptr, 0, "sonuç geçerli bir sayı değil (sıfıra bölme?)"},
      {"pi", nullptr, 0, "bilinmeyen fonksiyon veya değişken: \"pi\""},
      {"pi", {{"pi", 3}}, 3, ""},
      {"pi()", nullptr, 3.141592653589793, ""},
      {"Pi()", nullptr, 3.141592653589793, ""},
      {"pi(1)", nullptr, 0, "pi tam 0 argüman bekler, 1 verildi"},
      {"sqrt(1,2)", nullptr, 0, "sqrt tam 1 argüman bekler, 2 verildi"},
      {"sqrt (16)", nullptr, 0, "bilinmeyen fonksiyon veya değişken: \"sqrt\""},
      {"max(1)", nullptr, 0, "max en az 2 argüman bekler"},
      {"MAX(1,5,3)", nullptr, 5, ""},
      {"min(3, -1, 2)", nullptr, -1, ""},
      {"foo(1)", nullptr, 0, "bilinmeyen fonksiyon: \"foo\""},
      {"foo(1/0)", nullptr, 0, "sıfıra bölme"},
      {"2+", nullptr, 0, "ifade beklenmedik bitti"},
      {"(", nullptr, 0, "ifade beklenmedik bitti"},
      {"(1+2", nullptr, 0, "kapanış parantezi eksik"},
      {"max(1,", nullptr, 0, "ifade beklenmedik bitti"},
      {"max(1,)", nullptr, 0, "anlaşılmayan karakter: \")\""},
      {"max(1 2)", nullptr, 0, "kapanış parantezi eksik"},
      {"1,5", nullptr, 0, "anlaşılmayan karakter: ','"},
      {"2 3", nullptr, 0, "anlaşılmayan karakter: '3'"},
      {"2×3", nullptr, 0, "anlaşılmayan karakter: 'Ã'"},
      {"2x", nullptr, 0, "anlaşılmayan karakter: 'x'"},
      {"#", nullptr, 0, "anlaşılmayan karakter: \"#\""},
      {"2**3", nullptr, 0, "anlaşılmayan karakter: \"*\""},
      {"50%", nullptr, 0, "ifade beklenmedik bitti"},
      {"   ", nullptr, 0, "expression boş olamaz"},
      {"1+1", {{"x", true}}, 0, "değişken \"x\" sayı değil"},
      {"1+1", {{"x", "yirmi"}}, 0, "değişken \"x\" sayı değil"},
      {"log(1000)", nullptr, 3, ""},
      {"ln(0)", nullptr, 0, "ln sıfırdan büyük olmalı"},
      {"log(-1)", nullptr, 0, "log sıfırdan büyük olmalı"},
      {"round(2.5)", nullptr, 3, ""},
      {"round(-2.5)", nullptr, -3, ""},
      {"5.5 % 2", nullptr, 1.5, ""},
      {"-5 % 3", nullptr, -2, ""},
      {"1e-400", nullptr, 0, ""},
      {"1e400", nullptr, 0, "geçersiz sayı: \"1e400\""},
      {"1.2.3", nullptr, 0, "geçersiz sayı: \"1.2.3\""},
      {".", nullptr, 0, "geçersiz sayı: \".\""},
      {"2e", nullptr, 0, "geçersiz sayı: \"2e\""},
      {".5 + 5.", nullptr, 5.5, ""},
      {"exp(1)", nullptr, 2.718281828459045, ""},
      {"x^2", {{"x", "0x1p-2"}}, 0.0625, ""},
      {"ğ + 1", {{"ğ", 1}}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression.substr(0, 80));
    json input{{"expression", c.expression}};
    // A null row leaves the key out altogether instead of sending a null value.
    if (!c.variables.is_null()) input["variables"] = c.variables;
    auto got = calc(input);
    // A mismatch ends the whole test here, which keeps the reads of *got below from touching a
    // failed result.
    ASSERT_EQ(reasonOf(got), c.reason);
    if (!c.reason.empty()) continue;
    EXPECT_EQ((*got)["expression"], c.expression);
    // Exact equality is intended: plain doubles give 0.1+0.2 as 0.30000000000000004, so the 0.3
    // row passes only if the handler rounds its result.
    EXPECT_EQ((*got)["result"].get<double>(), c.result);
  }
}

TEST(CalcTest, ZeroNeverComesOutNegative) {
  for (std::string e : {"-0", "0*-1", "-(0)", "-1e-20"}) {
    auto got = calc({{"expression", e}});
    ASSERT_TRUE(got) << e;
    const double v = (*got)["result"].get<double>();
    EXPECT_EQ(v, 0) << e;
    // Negative zero compares equal to 0, so only the sign bit can tell them apart. "-1e-20"
    // belongs here because rounding brings it to zero while its sign could survive.
    EXPECT_FALSE(std::signbit(v)) << e;
  }
}

TEST(CalcTest, FailuresAreThoseOfTheRunningTool) {
  Tool t;
  // A name other than calc.eval shows that the failure takes its name from the tool passed in, not
  // from a constant.
  t.Name = "hesap";
  auto got = evalHandler(Context::Background(), t, {{"expression", "1/0"}});
  ASSERT_FALSE(got);
  const auto* f = errors::As<FailedError>(got.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Tool, "hesap");
  EXPECT_FALSE(f->Retryable());
  // A missing expression and one that is not a string give the same message as a blank one.
  EXPECT_EQ(reasonOf(calc(json::object())), "expression boş olamaz");
  EXPECT_EQ(reasonOf(calc({{"expression", 5}})), "expression boş olamaz");
}

// Runs of signs and "^" chains open no depth level; they must not use the stack either.
TEST(CalcTest, LongRunsOfSignsAndPowersDoNotExhaustTheStack) {
  // 61440 is even, so that many minus signs cancel out to 1, and one fewer leaves -1.
  constexpr std::size_t k60KiB = 60 * 1024;
  struct Case {
    std::string expression;
    double result;
    std::string reason;
  } cases[] = {
      {std::string(k60KiB, '-') + "1", 1, ""},
      {std::string(k60KiB - 1, '-') + "1", -1, ""},
      {std::string(k60KiB, '+') + "1", 1, ""},
      {std::string(k60KiB, '-'), 0, "ifade beklenmedik bitti"},
      {[] {
         std::string s = "1";
         while (s.size() < k60KiB) s += "^1";
         return s;
       }(),
       1, ""},
      {[] {
         // Powers group from the right and 1 to any power is 1, so the whole exponent comes to -1
         // and the result to 2^-1 = 0.5.
         std::string s = "2";
         while (s.size() < k60KiB) s += "^-1";
         return s;
       }(),
       0.5, ""},
      {std::string(k60KiB, '(') + "1", 0, "ifade çok derin iç içe"},
      {[] {
         // Function calls count towards the depth limit as bare parentheses do. The expected
         // message also shows that the limit is hit before the missing end of the input is
         // noticed.
         std::string s;
         while (s.size() < k60KiB) s += "sqrt(";
         return s;
       }(),
       0, "ifade çok derin iç içe"},
  };
  for (const Case& c : cases) {
    auto got = calc({{"expression", c.expression}});
    ASSERT_EQ(reasonOf(got), c.reason) << c.expression.substr(0, 12);
    if (c.reason.empty()) {
      EXPECT_EQ((*got)["result"].get<double>(), c.result);
    }
  }
}

TEST(CalcTest, ToFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json value;
    std::optional<double> want;
  };
  // "0x1.8p1" is 1.5 * 2 = 3, while "0x10", which has no p exponent, is refused. The no-break and
  // em spaces show that trimming covers more than ASCII blanks.
  const std::vector<Case> cases = {
      {3, 3.0},
      {std::uint64_t{18446744073709551615u}, 18446744073709551615.0},
      {-2.5, -2.5},
      {" 25 ", 25.0},
      {"\u00a01e3\u2003", 1000.0},
      {"-.5", -0.5},
      {"0x1.8p1", 3.0},
      {"0x10", std::nullopt},
      {"Inf", inf},
      {"-infinity", -inf},
      {"1e-400", 0.0},
      {"1e400", std::nullopt},
      {"1,5", std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toFloat(c.value), c.want) << c.value.dump();
  }
  // Not-a-number is unequal even to itself, so it cannot be a row of the table above.
  auto nan = toFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace kuvo::tool::builtin
