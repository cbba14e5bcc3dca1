// calc.eval: a recursive-descent evaluator over doubles. Nesting through parentheses and
// argument lists is bounded by a depth count; runs of signs and chains of "^" are read in loops,
// so no input, however long, can exhaust the stack.

#include "internal/tool/builtin/calc.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "internal/tool/builtin/make_def.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

// The outermost expression takes the first level, so 63 nested parentheses are accepted and the
// 64th is refused. Raising the limit costs stack, since a level holds the frames of all parse
// methods between two calls of parseExpr.
constexpr int kMaxDepth = 64;

// Compares plain bytes, independent of any locale. Other white space is not skipped: a UTF-8
// no-break space consists of bytes from 0x80 up and is read as part of a name.
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as letters, so names with UTF-8 letters such as "ölçü" work without
// decoding. The cast is needed because char may be signed and such bytes would then compare as
// negative.
bool isNameByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || isDigit(c) || c == '_' || u >= 0x80;
}
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads a double the way the number grammar allows (checked by the caller); ERANGE with an
// infinite value is a number beyond the range, with a tiny one a value that reads as 0.
std::optional<double> readDouble(const std::string& text) {
  // strtod does not clear errno on success, so an old ERANGE would make a good number look out of
  // range.
  errno = 0;
  char* end = nullptr;
  // The process never changes its locale, so the decimal point is ".".
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // "1e400" is refused here, while "1e-400" passes as 0 or a tiny value. The word "inf" also
  // passes, because it gives infinity without ERANGE.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// One pass over the text with a shared cursor, pos_: parseExpr handles + and -, parseTerm * / %,
// parseUnary signs and ^, parseAtom the operands, so a deeper method binds tighter. In "2+3*4" the
// second parseTerm takes 3*4 whole and the sum is 14. The first error ends the parse and is handed
// up unchanged. The text, variables and tool name are borrowed and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, const std::map<std::string, double>& vars, std::string_view tool)
      : s_(text), vars_(vars), tool_(tool) {}

  // Parentheses and arguments both come back through this method, so counting here bounds the
  // recursion of all the others. The count is lowered on success and on error, which keeps it
  // equal to the calls now open.
  kuvo::Result<double> parseExpr() {
    if (++depth_ > kMaxDepth) {
      --depth_;
      return fail("ifade çok derin iç içe");
    }
    auto v = parseExprBody();
    --depth_;
    return v;
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSpaceByte(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  // Has no bounds check: callers must test atEnd first.
  char peek() const { return s_[pos_]; }

  // Converts to whatever Result type the calling method returns, so one helper serves methods
  // giving a number and methods giving a list.
  template <class... Args>
  std::unexpected<Error> fail(std::string_view format, const Args&... args) const {
    return kuvo::Fail(Fail(tool_, format, args...));
  }

 private:
  // The loop makes the operators left-associative: "10-4-3" is (10-4)-3 = 3. Any other byte stays
  // unread, so that the caller can judge whether ")", "," or the end was due.
  kuvo::Result<double> parseExprBody() {
    auto left = parseTerm();
    if (!left) return left;
    double v = *left;
    for (;;) {
      skipSpace();
      if (atEnd() || (peek() != '+' && peek() != '-')) return v;
      const char op = s_[pos_++];
      auto right = parseTerm();
      if (!right) return right;
      v = op == '+' ? v + *right : v - *right;
    }
  }

  // Works from left to right like the sum, so "100/10*2" is 20. The remainder takes the sign of
  // its left side and need not be whole: -7 % 3 is -1 and 7.5 % 2 is 1.5.
  kuvo::Result<double> parseTerm() {
    auto left = parseUnary();
    if (!left) return left;
    double v = *left;
    for (;;) {
      skipSpace();
      if (atEnd() || (peek() != '*' && peek() != '/' && peek() != '%')) return v;
      const char op = s_[pos_++];
      auto right = parseUnary();
      if (!right) return right;
      if (op == '*') {
        v *= *right;
      } else if (op == '/') {
        // The test is exact and also catches -0. A tiny divisor gets through and may overflow to
        // infinity, which evalHandler refuses at the end.
        if (*right == 0) return fail("sıfıra bölme");
        v /= *right;
      } else {
        if (*right == 0) return fail("mod sıfır");
        v = std::fmod(v, *right);
      }
    }
  }

  // unary = signs power, power = atom ["^" unary]. A chain s0 a0 ^ s1 a1 ^ ... ^ sk ak is read
  // left to right into its atoms and the parity of each sign run, then folded from the right:
  // the signs before an atom negate that atom's whole power.
  kuvo::Result<double> parseUnary() {
    struct Link {
      bool negate;
      double base;
    };
    // Keeps the chain on the heap instead of the call stack, so a long run of "^" does not deepen
    // the recursion.
    std::vector<Link> chain;
    for (;;) {
      bool negate = false;
      for (;;) {
        skipSpace();
        if (atEnd() || (peek() != '+' && peek() != '-')) break;
        // Either sign is consumed, but a minus alone flips the flag: "--5" is 5 and "-+-+-5" is
        // -5.
        if (s_[pos_++] == '-') negate = !negate;
      }
      auto atom = parseAtom();
      if (!atom) return atom;
      chain.push_back({negate, *atom});
      skipSpace();
      if (atEnd() || peek() != '^') break;
      ++pos_;
    }
    double v = 0;
    // "2^3^2" starts with v = 2, then 3^2 = 9, then 2^9 = 512. For "-2^2" the power 4 is formed
    // first and then negated to -4; "2^-1" negates the exponent and gives 0.5. Testing i before
    // lowering it ends the loop without wrapping the unsigned index.
    for (std::size_t i = chain.size(); i-- > 0;) {
      v = i + 1 == chain.size() ? chain[i].base : std::pow(chain[i].base, v);
      if (chain[i].negate) v = -v;
    }
    return v;
  }

  // The first byte decides: "(" opens a nested expression, a digit or point a number, a name byte
  // a function or variable. Since digits are tested before names, a name can contain a digit but
  // not begin with one.
  kuvo::Result<double> parseAtom() {
    skipSpace();
    if (atEnd()) return fail("ifade beklenmedik bitti");
    const char c = peek();
    if (c == '(') {
      ++pos_;
      auto v = parseExpr();
      if (!v) return v;
      skipSpace();
      if (atEnd() || peek() != ')') return fail("kapanış parantezi eksik");
      ++pos_;
      return v;
    }
    if (isDigit(c) || c == '.') return parseNumber();
    const std::size_t start = pos_;
    while (pos_ < s_.size() && isNameByte(s_[pos_])) ++pos_;
    if (pos_ == start) return fail("anlaşılmayan karakter: %q", std::string(1, c));
    const std::string name(s_.substr(start, pos_ - start));
    // The parenthesis must follow the name directly, with no space between. It alone marks a call,
    // so a variable may share a function's name, and a bare "pi" is looked up as a variable while
    // "pi()" is the constant.
    if (!atEnd() && peek() == '(') {
      auto args = parseArgs();
      if (!args) return kuvo::Fail(args.error());
      return applyFunc(name, *args);
    }
    // Variables match byte for byte, including case, unlike function names.
    auto it = vars_.find(name);
    if (it == vars_.end()) return fail("bilinmeyen fonksiyon veya değişken: %q", name);
    return it->second;
  }

  // Takes the longest run that looks like a number and then judges it whole, so "1.2.3" is refused
  // as one token instead of being split into 1.2 and .3.
  kuvo::Result<double> parseNumber() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && (isDigit(s_[pos_]) || s_[pos_] == '.')) ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    const std::string text(s_.substr(start, pos_ - start));
    // The token is digits and points, then an optional exponent: it is a number when it holds
    // one point at most, a digit before the exponent and a digit after the exponent mark.
    const std::size_t e = text.find_first_of("eE");
    // Without an exponent mark e is npos, and substr then yields the complete text.
    const std::string mantissa = text.substr(0, e);
    const bool digits = mantissa.find_first_of("0123456789") != std::string::npos;
    // Both searches give npos without a point and the same index with one; for "1.2.3" they give 1
    // and 3.
    const bool one_point = mantissa.find('.') == mantissa.rfind('.');
    const bool exp_ok = e == std::string::npos || isDigit(text.back());
    std::optional<double> v;
    // Checked before strtod runs, so "." or "2e+" never reaches it. An empty result afterwards
    // means a value too large, reported with the same message.
    if (digits && one_point && exp_ok) v = readDouble(text);
    if (!v) return fail("geçersiz sayı: %q", text);
    return *v;
  }

  // Expects the cursor on "(" and leaves it behind ")". "()" is an empty list, but "(1,)" fails:
  // after a comma another expression is required.
  kuvo::Result<std::vector<double>> parseArgs() {
    ++pos_;  // "("
    std::vector<double> out;
    skipSpace();
    if (!atEnd() && peek() == ')') {
      ++pos_;
      return out;
    }
    for (;;) {
      auto v = parseExpr();
      if (!v) return kuvo::Fail(v.error());
      out.push_back(*v);
      skipSpace();
      if (!atEnd() && peek() == ',') {
        ++pos_;
        continue;
      }
      skipSpace();
      if (atEnd() || peek() != ')') return kuvo::Fail(fail("kapanış parantezi eksik").error());
      ++pos_;
      return out;
    }
  }

  // Function names ignore case, while messages repeat the name as the user wrote it. The argument
  // count is checked before an argument is read, so a[0] exists wherever it is used.
  kuvo::Result<double> applyFunc(const std::string& name, const std::vector<double>& a) {
    const std::string f = unicode::ToLower(name);
    const auto n = static_cast<std::int64_t>(a.size());
    // Gives the error itself or nothing, which lets a caller pass it on in one line with return
    // *e.
    auto arity = [&](std::int64_t want) -> std::optional<std::unexpected<Error>> {
      if (n != want) return fail("%s tam %d argüman bekler, %d verildi", name, want, n);
      return std::nullopt;
    };
    if (f == "pi") {
      if (auto e = arity(0)) return *e;
      return 3.141592653589793;
    }
    using Fn = double (*)(double);
    // Static, so the table is built once and shared by later calls; the entries capture nothing
    // and therefore convert to plain function pointers.
    static const std::map<std::string, Fn, std::less<>> kUnary = {
        {"ln", [](double x) { return std::log(x); }},
        {"log", [](double x) { return std::log(x) * 0.4342944819032518; }},
        {"exp", [](double x) { return std::exp(x); }},
        {"abs", [](double x) { return std::fabs(x); }},
        {"sin", [](double x) { return std::sin(x); }},
        {"cos", [](double x) { return std::cos(x); }},
        {"tan", [](double x) { return std::tan(x); }},
        {"sqrt", [](double x) { return std::sqrt(x); }},
        {"ceil", [](double x) { return std::ceil(x); }},
        {"floor", [](double x) { return std::floor(x); }},
        {"round", [](double x) { return std::round(x); }},
    };
    if (auto it = kUnary.find(f); it != kUnary.end()) {
      if (auto e = arity(1)) return *e;
      const double x = a[0];
      // These would otherwise give minus infinity or not-a-number and end in the general message
      // of evalHandler; here the user learns which function was misused.
      if (f == "ln" && x <= 0) return fail("ln sıfırdan büyük olmalı");
      if (f == "log" && x <= 0) return fail("log sıfırdan büyük olmalı");
      if (f == "sqrt" && x < 0) return fail("sqrt negatif sayı tanımsız");
      return it->second(x);
    }
    if (f == "min" || f == "max") {
      if (n < 2) return fail("%s en az 2 argüman bekler", name);
      const bool is_min = f == "min";
      // The value that settles the question at once: minus infinity for min, plus infinity for
      // max.
      const double inf = is_min ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
      bool nan = false;
      double best = a[0];
      // An infinity that decides the answer wins even over a not-a-number value, wherever it
      // stands, so the flag is acted on after the loop. Both can come in as variables given by the
      // words "inf" and "nan".
      for (double x : a) {
        if (x == inf) return inf;
        if (std::isnan(x)) nan = true;
      }
      // Must come before the comparisons below: comparing with not-a-number is false both ways, so
      // the result would depend on the order of the arguments.
      if (nan) return std::numeric_limits<double>::quiet_NaN();
      for (double x : a) best = is_min ? std::min(best, x) : std::max(best, x);
      return best;
    }
    return fail("bilinmeyen fonksiyon: %q", name);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // A reference, not a copy: the map in evaluate is declared before the parser and so outlives it.
  const std::map<std::string, double>& vars_;
  std::string_view tool_;
  // Number of parseExpr calls currently open.
  int depth_ = 0;
};

// A decimal or hexadecimal floating-point text, or an infinity or not-a-number word.
bool floatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string rest = unicode::ToLower(s.substr(i));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  const bool hex = rest.starts_with("0x");
  std::size_t j = hex ? 2 : 0;
  bool digit = false;
  bool point = false;
  // Reads the mantissa. A second point ends the loop and then fails as a wrong exponent mark. In
  // hexadecimal "e" is a digit, which is why that form marks its exponent with "p": "0x1.8p1" is
  // 1.5 * 2 = 3.
  for (; j < rest.size(); ++j) {
    const char c = rest[j];
    if (c == '.' && !point) {
      point = true;
    } else if (hex ? isHexDigit(c) : isDigit(c)) {
      digit = true;
    } else {
      break;
    }
  }
  // Refuses ".", "e5" and a bare "0x", which have no digit before the exponent.
  if (!digit) return false;
  if (j == rest.size()) return !hex;  // a hexadecimal number needs its "p" exponent
  if (rest[j] != (hex ? 'p' : 'e')) return false;
  ++j;
  if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
  // Nothing after the mark or its sign, as in "1e" or "1e+", is not a number.
  if (j == rest.size()) return false;
  for (; j < rest.size(); ++j) {
    if (!isDigit(rest[j])) return false;
  }
  return true;
}

// v rounded to 15 decimals, halves away from zero; a value too large to scale has no
// fraction left to round. Zero of either sign is +0.
double roundResult(double v) {
  const double scaled = v * 1e15;
  // 0.1 + 0.2 gives 0.30000000000000004 and comes out as 0.3. The price is that very small results
  // vanish: 1e-16 scales to 0.1 and rounds to 0.
  double r = std::isinf(scaled) ? v : std::round(scaled) / 1e15;
  if (r == 0) r = 0;
  return r;
}

}  // namespace

// Takes JSON numbers and numeric text; true, null, lists and objects give nothing. The syntax
// check comes before strtod, which is more lenient: "0x10" would be read as 16 there but is
// refused here for its missing exponent. "3,5" is refused too.
std::optional<double> toFloat(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = unicode::TrimSpace(value.get_ref<const std::string&>());
  if (!floatSyntax(text)) return std::nullopt;
  return readDouble(text);
}

kuvo::Result<double> evaluate(std::string_view expression,
                              const std::vector<std::pair<std::string, double>>& variables,
                              std::string_view tool_name) {
  std::map<std::string, double> vars;
  // A repeated name keeps its last value. That can happen because evalHandler trims the names, so
  // " x" and "x" become the same variable.
  for (const auto& [k, v] : variables) vars[k] = v;
  Parser p(expression, vars, tool_name);
  auto v = p.parseExpr();
  if (!v) return v;
  p.skipSpace();
  // parseExpr stops at the first byte it cannot use and reports success, so leftovers must be
  // caught here; otherwise "2 3" would quietly give 2.
  if (!p.atEnd()) {
    return p.fail("anlaşılmayan karakter: %q",
                  static_cast<std::int64_t>(static_cast<unsigned char>(p.peek())));
  }
  return v;
}

// Turns the call's input into variables, evaluates, and answers with the expression as supplied
// and the rounded result. All failures carry the tool's name from the record.
kuvo::Result<json> evalHandler(const Context&, const tool::Tool& t, const json& input) {
  auto [expression, ok] = inputString(input, "expression");
  if (!ok) return kuvo::Fail(Fail(t.Name, "expression boş olamaz"));
  std::vector<std::pair<std::string, double>> vars;
  // A value that is not an object is passed over; an expression that uses a variable then fails on
  // the unknown name.
  if (auto it = input.find("variables"); it != input.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      auto f = toFloat(value);
      // A bad variable fails the call even when the expression does not use it.
      if (!f) return kuvo::Fail(Fail(t.Name, "değişken %q sayı değil", key));
      vars.emplace_back(unicode::TrimSpace(key), *f);
    }
  }
  auto v = evaluate(expression, vars, t.Name);
  if (!v) return kuvo::Fail(v.error());
  // Covers what the parser lets through: overflow as in "10^400" and infinite or not-a-number
  // variables. It has to precede the rounding, since JSON has no way to write such values.
  if (!std::isfinite(*v)) {
    return kuvo::Fail(Fail(t.Name, "sonuç geçerli bir sayı değil (sıfıra bölme?)"));
  }
  return json{{"expression", expression}, {"result", roundResult(*v)}};
}

// Uses none of the options, so both tools exist in any configuration. Their order here is the
// order in which they are registered.
std::vector<Def> calcDefinitions(const Options&) {
  std::vector<Def> defs;
  defs.push_back(makeDef(
      computeParts(
          "calc.eval", "Hesapla",
          "Aritmetik ifadeyi hesaplar (+ - * / ^ %, parantez; "
          "sqrt/log/sin/cos/min/max/round/ceil/floor/abs). Değişken dışında KOD ÇALIŞTIRMAZ.",
          "form", "calc",
          {{"type", "object"},
                 {"properties",
                  {{"expression",
                    {{"type", "string"}, {"description", "Örn. (1250*3)/4 + sqrt(16)"}}},
                   {"variables",
                    {{"type", "object"},
                     {"description",
                      "İfade içindeki ada karşılık gelen sayılar (örn. {\"fiyat\": 25})"}}}}},
                 {"required", {"expression"}}},
          {{"type", "object"},
           {"properties",
            {{"expression", {{"type", "string"}, {"description", "Hesaplanan ifade"}}},
             {"result", {{"type", "number"}}}}}}),
      evalHandler));
  // The default of 10 for topWords stands in the schema and is applied when the call comes through
  // the executor.
  defs.push_back(makeDef(
      computeParts(
          "text.stats", "Metin istatistiği",
          "Metnin karakter, kelime, satır, cümle sayısını ve tahmini okuma süresini verir; en "
          "sık kelimeleri listeler.",
          "form", "text",
          {{"type", "object"},
                 {"properties",
                  {{"text", {{"type", "string"}, {"description", "İncelenecek metin"}}},
                   {"topWords",
                    {{"type", "integer"},
                     {"description", "En sık kaç kelime listelensin"},
                     {"default", 10}}}}},
                 {"required", {"text"}}},
          {{"type", "object"},
           {"properties",
            {{"characters", {{"type", "integer"}}},
             {"words", {{"type", "integer"}}},
             {"lines", {{"type", "integer"}}}}}}),
      textStatsHandler));
  return defs;
}

}  // namespace kuvo::tool::builtin
