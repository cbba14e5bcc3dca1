/*
 * Turns JSON text into nlohmann values and back with its own reader and writer. Parser goes
 * through the text once and keeps the open containers on an explicit stack, so deep nesting uses
 * no call stack; it can charge what it makes to the caller's bounds, or work out for ReadOpenEnd
 * what would close a text cut short. Writing goes through the recursive EncodeValue, which chooses
 * an append function by kind. The Read overloads look a member up with Field, leave the target
 * alone when it is missing or null, and name the field in the error when its type is wrong.
 */
#include "pkg/json/json.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "pkg/base64/base64.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are inside a string literal.
constexpr bool IsSafeASCII(unsigned char b) {
  // 0x7F passes, since JSON requires escapes only below 0x20 and for the quote and backslash.
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out.push_back('"');
  // The text goes out without AppendString, as base64 uses no character that needs an escape.
  out += base64::Encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  out.push_back('"');
}

template <class T>
void AppendInteger(std::string& out, T v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has room and
  // its error code need not be looked at.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The shortest digits that read back exactly, from the scientific form, with the decimal
// exponent they carry: the fixed form of to_chars prints large integers exactly (2^64 as
// ...551616, 1e23 as 99999999999999991611392) where the shortest digits padded with zeros
// (...552000, 1 and 23 zeros) are wanted.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no point, no sign
  int exp10 = 0;       // the power of ten of the first digit
};

// Takes the scientific form apart: -125 is printed as "-1.25e+02" and gives negative, digits "125"
// and exp10 2. v must be finite, because "inf" and "nan" have no exponent to find.
ShortestDigits Shortest(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  ShortestDigits out;
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // from_chars reads a "-" but stops at a "+", so the plus sign is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  out.exp10);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.negative = true;
    mantissa.remove_prefix(1);
  }
  for (char c : mantissa) {
    if (c != '.') out.digits.push_back(c);
  }
  return out;
}

// A finite v in plain decimal notation: the shortest digits, the point shifted and zeros padded.
void AppendPlain(std::string& out, double v) {
  ShortestDigits s = Shortest(v);
  if (s.negative) out.push_back('-');
  if (s.exp10 >= 0) {
    // The first digit has the weight 10^exp10, so exp10 + 1 digits stand before the point.
    auto int_len = static_cast<std::size_t>(s.exp10) + 1;
    if (s.digits.size() <= int_len) {
      out += s.digits;
      // 1500 has digits "15" and exp10 3, so two zeros fill up the four places.
      out.append(int_len - s.digits.size(), '0');
    } else {
      // 12.5 has digits "125" and exp10 1: two digits go before the point and the rest after it.
      out.append(s.digits, 0, int_len);
      out.push_back('.');
      out.append(s.digits, int_len);
    }
  } else {
    out += "0.";
    // 0.00125 has exp10 -3, which puts two zeros between the point and "125".
    out.append(static_cast<std::size_t>(-s.exp10 - 1), '0');
    out += s.digits;
  }
}

void AppendFloat(std::string& out, double v) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double abs = std::fabs(v);
  // 0.000001 and 1e20 are still written plainly, 1e-7 and 1e21 with an exponent. Zero is let
  // through to AppendPlain, as it lies below the lower limit and would come out as "0e+00"; a
  // negative zero is written "-0".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e = sci.find('e');
    out.append(sci.substr(0, e + 2));  // mantissa, 'e' and sign
    // A positive exponent is at least 21 here and has no leading zero to lose.
    std::string_view exp_digits = sci.substr(e + 2);
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    if (sci[e + 1] == '-' && exp_digits.size() == 2 && exp_digits[0] == '0') {
      exp_digits.remove_prefix(1);
    }
    out.append(exp_digits);
    return;
  }
  AppendPlain(out, v);
}

// Only views are held, so the caller's strings must last through the encode. A null Layout pointer
// means compact output.
struct Layout {
  std::string_view prefix;
  std::string_view indent;
};

// The prefix follows each line break, so the first line of the output does not get it.
void NewLine(std::string& out, const Layout& layout, int depth) {
  out.push_back('\n');
  out.append(layout.prefix);
  for (int i = 0; i < depth; ++i) out.append(layout.indent);
}

// J is json or ordered_json, which share the value_t enum, so one set of case labels serves both.
// Object members come out in the container's own order: sorted by key for json, as inserted for
// ordered_json. Each level of nesting is one more call.
template <class J>
void EncodeValue(std::string& out, const J& v, const Layout* layout, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      AppendInteger(out, v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      AppendInteger(out, v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::json::value_t::binary:
      AppendBase64(out, v.get_binary());
      return;
    case nlohmann::json::value_t::array: {
      // Leaving before NewLine keeps an empty array on one line in indented output too; the object
      // case does the same.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (layout) NewLine(out, *layout, depth + 1);
        EncodeValue(out, item, layout, depth + 1);
      }
      // The closing bracket goes one level less deep than the items and so lines up with the line
      // that opened the array.
      if (layout) NewLine(out, *layout, depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (layout) NewLine(out, *layout, depth + 1);
        AppendString(out, it.key());
        out.push_back(':');
        if (layout) out.push_back(' ');
        EncodeValue(out, it.value(), layout, depth + 1);
      }
      if (layout) NewLine(out, *layout, depth);
      out.push_back('}');
      return;
    }
  }
}

template <class J>
std::string EncodeTo(const J& v, const Layout* layout, bool newline) {
  std::string out;
  out.reserve(64);
  EncodeValue(out, v, layout, 0);
  if (newline) out.push_back('\n');
  return out;
}

// ---------------------------------------------------------------------------------------------
// Parsing

constexpr int kMaxDepth = 10000;

// One object reads one text: the position, the stack and the counts are not reset, so each call
// below makes a new Parser. It keeps a view of the text and a pointer to the bounds, and both must
// outlive the run.
template <class J>
class Parser {
 public:
  explicit Parser(std::string_view text, const ParseBounds* bounds = nullptr,
                  Keys keys = Keys::kRepaired)
      : s_(text), bounds_(bounds), keys_as_sent_(keys == Keys::kAsSent) {}

  // Where the text stands when it ends inside the value; nothing when it holds a whole value or
  // goes on in a way no JSON does.
  std::optional<OpenEnd> RunToEnd() {
    OpenEnd end;
    open_end_ = &end;
    // Run fails for bad syntax, for a refused bound and for a text that stops early; ended_
    // singles out the last of these.
    if (Run() || !ended_) return std::nullopt;
    const std::string& open = open_kinds_;
    // Closers are added from the innermost container outwards, and the outermost is left for the
    // step below so that inner can go without it. For the text {"a":[1, the missing value gives
    // "null", inner becomes "null]" and close "null]}".
    for (std::size_t k = open.size(); k-- > 1;) end.close += open[k] == '{' ? '}' : ']';
    end.inner = end.close;
    if (!open.empty()) {
      end.outer_object = open.front() == '{';
      // True only if the text stopped right after the outermost brace, white space aside, with no
      // deeper container open.
      end.outer_empty = open.size() == 1 && empty_object_;
      end.close += end.outer_object ? '}' : ']';
    }
    return end;
  }

  // Each turn of the outer loop reads one value into slot, and the inner loop then closes
  // containers until a comma asks for another value. In [1,2] the bracket adds a null element and
  // points slot at it, 1 fills it, the comma adds the next, and "]" empties the stack, which ends
  // the run.
  Result<J> Run() {
    J root;
    std::vector<J*>& stack = stack_;
    J* slot = &root;  // where the next value goes
    while (true) {
      // A value starts here.
      SkipSpace();
      if (AtEnd()) return Fail(Eof("null"));
      // Containers and scalars are both counted here, before anything is stored for them.
      if (Error err = MadeValue()) return Fail(err);
      char c = s_[pos_];
      bool opened = false;
      if (c == '{' || c == '[') {
        // The test comes before the push, so kMaxDepth containers may be open at once and one more
        // is refused.
        if (static_cast<int>(stack.size()) >= kMaxDepth) return Fail(Syntax("exceeded max depth"));
        ++pos_;
        *slot = c == '{' ? J::object() : J::array();
        stack.push_back(slot);
        opened = true;
        SkipSpace();
        if (AtEnd()) {
          empty_object_ = c == '{';
          return Fail(Eof(""));
        }
        if (c == '{') {
          // A closing brace in place of a first member is accepted only at this point. After a
          // comma BeginMember insists on a quote, so {"a":1,} is an error; in the same way [1,]
          // fails in Scalar.
          if (s_[pos_] == '}') {
            ++pos_;
            stack.pop_back();
          } else {
            auto next = BeginMember(*stack.back());
            if (!next) return Fail(next.error());
            slot = *next;
            continue;
          }
        } else {
          if (s_[pos_] == ']') {
            ++pos_;
            stack.pop_back();
          } else {
            // The element is added as null first and filled in place, so a nested container is
            // built where it will stay.
            stack.back()->push_back(J());
            slot = &stack.back()->back();
            continue;
          }
        }
      }
      // opened is still true here only for an empty container, which is already complete.
      if (!opened) {
        if (Error err = Scalar(*slot)) return Fail(err);
      }
      // A value ended: close containers as far as the input says.
      while (true) {
        if (stack.empty()) {
          SkipSpace();
          // White space may follow the top-level value, but a second value or a stray bracket may
          // not.
          if (!AtEnd()) return Fail(Invalid(s_[pos_], "after top-level value"));
          return root;
        }
        J& container = *stack.back();
        SkipSpace();
        if (AtEnd()) return Fail(Eof(""));
        char d = s_[pos_];
        if (container.is_object()) {
          if (d == ',') {
            ++pos_;
            SkipSpace();
            auto next = BeginMember(container);
            if (!next) return Fail(next.error());
            slot = *next;
            break;
          }
          if (d != '}') return Fail(Invalid(d, "after object key:value pair"));
        } else {
          if (d == ',') {
            ++pos_;
            container.push_back(J());
            slot = &container.back();
            break;
          }
          if (d != ']') return Fail(Invalid(d, "after array element"));
        }
        // The parent may end right here as well, so the loop goes round again: "]]" takes two
        // turns.
        ++pos_;
        stack.pop_back();
      }
    }
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }

  // Text a string keeps beyond what fits in place (with its terminator).
  static std::size_t Kept(const std::string& s) { return s.size() < 16 ? 0 : s.size() + 1; }

  // Counts a value the parse is about to make.
  Error MadeValue() {
    if (bounds_ == nullptr) return {};
    // A max_values of 0 sets no limit. The test comes before the count goes up, so with a limit of
    // 3 the fourth value is refused.
    if (bounds_->max_values > 0 && values_ >= bounds_->max_values) {
      return errors::WithCause(
          "json: değer sayısı " + std::to_string(bounds_->max_values) + " sınırını aşıyor",
          kErrTooManyValues);
    }
    ++values_;
    return Made(kParsedValueBytes);
  }
  // Counts the text of a string or key just read, before it is stored.
  Error MadeText(const std::string& text) {
    if (bounds_ == nullptr) return {};
    // A text of 15 bytes costs nothing here, one of 16 costs 17.
    return Made(Kept(text));
  }
  // Asks the hold for room in whole steps instead of for each value. made_ only grows, so a value
  // later replaced by a repeated key stays counted.
  Error Made(std::size_t bytes) {
    made_ += bytes;
    if (made_ > held_ && bounds_->hold) {
      // The next multiple of the step above made_: at two and a half steps it asks for three, at
      // exactly two also for three. What is passed is the new total, not the increase, and held_
      // moves only once it is granted.
      const std::size_t want = (made_ / kParseHoldStep + 1) * kParseHoldStep;
      if (!bounds_->hold(want)) return kErrNoRoom;
      held_ = want;
    }
    return {};
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // These four are the only white space JSON knows; a form feed or a no-break space is an
      // error.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  static Error Syntax(std::string message) {
    return errors::WithCause(std::move(message), kErrSyntax);
  }
  // The text ended where `rest` would go on: what ends the token or the part of a container it
  // ended in, as briefly as it can be ended (the containers themselves not included).
  Error Eof(std::string_view rest) {
    if (open_end_ != nullptr) {
      ended_ = true;
      open_end_->close = std::string(rest);
      // Closing the string is not enough for a key, as a member needs a value: {"ab gets ":null
      // here and its brace later.
      if (reading_key_) open_end_->close += ":null";
      // The kinds are noted now because stack_ points into the root value local to Run, which is
      // gone by the time RunToEnd looks.
      for (const J* c : stack_) open_kinds_ += c->is_object() ? '{' : '[';
    }
    return Syntax("unexpected end of JSON input");
  }
  static Error Invalid(char c, std::string_view context) {
    return Syntax("invalid character " + unicode::QuoteRune(static_cast<unsigned char>(c)) + " " +
                  std::string(context));
  }

  // At the key of a member (white space skipped): reads `"key" :` and returns the member's slot.
  Result<J*> BeginMember(J& object) {
    // After a comma a whole member is missing, so an empty key with a null value fills the gap.
    if (AtEnd()) return Fail(Eof("\"\":null"));
    if (s_[pos_] != '"') {
      return Fail(Invalid(s_[pos_], "looking for beginning of object key string"));
    }
    std::string key;
    reading_key_ = true;
    // Only keys can be kept as sent; Scalar reads string values in the repairing way.
    Error read = String(key, keys_as_sent_);
    reading_key_ = false;
    if (read) return Fail(read);
    if (Error err = MadeText(key)) return Fail(err);
    SkipSpace();
    if (AtEnd()) return Fail(Eof(":null"));
    if (s_[pos_] != ':') return Fail(Invalid(s_[pos_], "after object key"));
    ++pos_;
    J& slot = object[key];  // a repeated key: the last value wins
    // In an ordered object a repeated key keeps its first position while it takes the last value.
    slot = J();
    return &slot;
  }

  // The caller has made sure that a character is there. A number must start with "-" or a digit,
  // so "+1" and ".5" end in the error at the bottom.
  Error Scalar(J& out) {
    char c = s_[pos_];
    if (c == '"') {
      std::string str;
      if (Error err = String(str)) return err;
      if (Error err = MadeText(str)) return err;
      out = std::move(str);
      return {};
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
    if (c == 't') return Literal("true", J(true), out);
    if (c == 'f') return Literal("false", J(false), out);
    if (c == 'n') return Literal("null", J(), out);
    return Invalid(c, "looking for beginning of value");
  }

  // Scalar has already matched the first letter, so the comparison starts at the second. What
  // follows the word is left to Run, which refuses the "x" of "truex".
  Error Literal(std::string_view word, J value, J& out) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      // A text that stops after "tr" is completed with "ue".
      if (AtEnd()) return Eof(word.substr(i));
      if (s_[pos_] != word[i]) {
        return Invalid(s_[pos_], "in literal " + std::string(word) + " (expecting " +
                                     unicode::QuoteRune(static_cast<unsigned char>(word[i])) +
                                     ")");
      }
    }
    out = std::move(value);
    return {};
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar first and converts afterwards, because from_chars alone would accept
  // forms JSON forbids, such as "01" and "1.". On the way it notes whether there was a fraction or
  // an exponent.
  Error Number(J& out) {
    std::size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return Eof("0");
      if (!Digit(s_[pos_])) return Invalid(s_[pos_], "in numeric literal");
    }
    // A leading zero stands alone: in "01" the number ends after the 0 and Run refuses the 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && Digit(s_[pos_])) ++pos_;
    }
    bool integer = true;
    if (!AtEnd() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (AtEnd()) return Eof("0");
      if (!Digit(s_[pos_])) return Invalid(s_[pos_], "after decimal point in numeric literal");
      while (!AtEnd() && Digit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (AtEnd()) return Eof("0");
      if (!Digit(s_[pos_])) return Invalid(s_[pos_], "in exponent of numeric literal");
      while (!AtEnd() && Digit(s_[pos_])) ++pos_;
    }
    // A number the text ends with may go on (more digits, a fraction, an exponent): it is not
    // judged yet, as its value may still come in range.
    if (open_end_ != nullptr && AtEnd()) return Eof("");
    std::string_view lit = s_.substr(start, pos_ - start);
    const char* first = lit.data();
    const char* last = lit.data() + lit.size();
    // The narrowest fit is tried first so that integers stay exact: up to 9223372036854775807 as
    // int64, then up to 18446744073709551615 as uint64. Anything beyond, such as
    // 18446744073709551616 or -9223372036854775809, becomes a double and may be rounded.
    if (integer) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        if (i == 0 && lit[0] == '-') {
          out = -0.0;  // keeps its sign through a re-encode
          return {};
        }
        out = i;
        return {};
      }
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        out = u;
        return {};
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; underflow reads as (signed) zero or a
      // subnormal, overflow is an error.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
      // strtod_l needs a terminated string, and lit is a view into the middle of the text.
      std::string copy(lit);
      // The fixed C locale keeps "." as the decimal point whatever locale the process has set.
      // 1e-400 comes back as zero and is accepted, 1e400 as infinity and is refused.
      d = strtod_l(copy.c_str(), nullptr, c_locale);
      if (std::isinf(d)) {
        return errors::New("json: cannot unmarshal number " + copy +
                           " into value of type float64");
      }
    }
    out = d;
    return {};
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits after "\u" (pos_ at the first digit).
  Result<char32_t> U4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      // After two of the four digits the text is completed with "00" and the closing quote.
      if (AtEnd()) return Fail(Eof(std::string(4 - i, '0') + '"'));
      int h = Hex(s_[pos_]);
      if (h < 0) return Fail(Invalid(s_[pos_], "in \\u hexadecimal character escape"));
      // Each digit moves the earlier ones up by four bits, so "00e9" gives 0xE9.
      v = (v << 4) | static_cast<char32_t>(h);
    }
    return v;
  }

  // pos_ at the opening quote; leaves pos_ after the closing one. as_sent keeps invalid bytes
  // and lone surrogates (as their three bytes) instead of U+FFFD.
  Error String(std::string& out, bool as_sent = false) {
    ++pos_;
    while (true) {
      if (AtEnd()) return Eof("\"");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Raw control characters, line breaks included, must be written as escapes inside a string.
      if (c < 0x20) return Invalid(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        ++pos_;
        // A lone backslash at the end is made into a line feed escape, the shortest way to
        // complete it.
        if (AtEnd()) return Eof("n\"");
        char e = s_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto r = U4();
            if (!r) return r.error();
            char32_t rune = *r;
            bool lone = false;
            if (rune >= 0xD800 && rune <= 0xDFFF) {
              // A high surrogate followed by an escaped low one is a pair; anything else is
              // alone (replaced, or kept as sent) and the following text read on its own.
              lone = true;
              if (rune < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
                std::size_t save = pos_;
                pos_ += 2;
                auto low = U4();
                if (!low) return low.error();
                if (*low >= 0xDC00 && *low <= 0xDFFF) {
                  // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                  // 0x1F600.
                  rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
                  lone = false;
                } else {
                  pos_ = save;
                }
              }
            }
            if (lone && as_sent) {
              appendSurrogate(out, rune);
            } else {
              unicode::AppendRune(out, lone ? unicode::kRuneError : rune);
            }
            break;
          }
          default:
            return Invalid(e, "in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      unicode::Decoded d = unicode::DecodeRune(s_.substr(pos_));
      // The size tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
      // copied unchanged.
      if (d.size == 1 && d.rune == unicode::kRuneError && !as_sent) {
        out.append(unicode::kReplacement);
      } else {
        out.append(s_.substr(pos_, d.size));
      }
      pos_ += d.size;
    }
  }

  // A surrogate as UTF-8 would spell it were it a rune: bytes no UTF-8 text holds.
  static void appendSurrogate(std::string& out, char32_t r) {
    // The usual three-byte pattern: 0xD800 becomes ED A0 80.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  const ParseBounds* bounds_;
  bool keys_as_sent_;
  // Containers being filled, innermost last; pointers stay valid because a container is never
  // changed while one of its children is being filled.
  std::vector<J*> stack_;
  // Where a text cut short stands is written here when asked for (ReadOpenEnd).
  OpenEnd* open_end_ = nullptr;
  bool ended_ = false;         // the text ended inside the value
  bool reading_key_ = false;   // inside an object's key
  bool empty_object_ = false;  // right after the brace that opens an object
  std::string open_kinds_;     // the containers open where the text ended, outermost first
  std::size_t values_ = 0;  // made so far
  std::size_t made_ = 0;    // bytes they are counted at
  // Room the hold gave; the first step needs none.
  std::size_t held_ = kParseHoldStep;
};

// An exact match wins over one that differs in case: with members "ID" and "id", asking for "id"
// finds the second. Without an exact match the first in iteration order is taken. The pointer
// leads into obj and is good only while obj stays unchanged.
template <class J>
const J* FieldOf(const J& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (unicode::EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// What a wrong-typed value is called in errors: the kind, and the literal for numbers.
std::string Describe(const nlohmann::json& v) {
  if (v.is_number()) return "number " + Encode(v);
  return std::string(KindName(v));
}

// For 1.5 in a field "n" the message reads: json: cannot unmarshal number 1.5 into field "n" of
// type int64.
Error TypeError(const nlohmann::json& v, std::string_view name, std::string_view type) {
  return errors::New("json: cannot unmarshal " + Describe(v) + " into field \"" +
                     std::string(name) + "\" of type " + std::string(type));
}

// The integer in v when it is one and lies in [lo, hi].
bool IntegerIn(const nlohmann::json& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  // is_number_integer is true for unsigned values too, hence the second test. A float is refused
  // even when it is whole, such as 1.0.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return false;
    out = i;
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // lo is not tested for unsigned values and hi must not be negative, or the cast would turn it
    // into a huge limit. The callers pass the full range of a signed type.
    if (u > static_cast<std::uint64_t>(hi)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

}  // namespace

Error FieldTypeError(const nlohmann::json& got, std::string_view name, std::string_view type) {
  return TypeError(got, name, type);
}

std::string Encode(const nlohmann::json& v) { return EncodeTo(v, nullptr, false); }
std::string Encode(const nlohmann::ordered_json& v) { return EncodeTo(v, nullptr, false); }
// Writes straight into the caller's string and keeps what is already there.
void AppendEncoded(std::string& out, const nlohmann::json& v) { EncodeValue(out, v, nullptr, 0); }
void AppendEncoded(std::string& out, const nlohmann::ordered_json& v) {
  EncodeValue(out, v, nullptr, 0);
}
// The line break added at the end is the only one in the output, as AppendString escapes those
// inside strings.
std::string EncodeLine(const nlohmann::json& v) { return EncodeTo(v, nullptr, true); }
std::string EncodeLine(const nlohmann::ordered_json& v) { return EncodeTo(v, nullptr, true); }

std::string EncodeIndent(const nlohmann::json& v, std::string_view prefix,
                         std::string_view indent) {
  Layout layout{prefix, indent};
  return EncodeTo(v, &layout, false);
}

std::string EncodeIndent(const nlohmann::ordered_json& v, std::string_view prefix,
                         std::string_view indent) {
  Layout layout{prefix, indent};
  return EncodeTo(v, &layout, false);
}

// Copies plain text in runs and breaks off only where an escape is needed: for ab"c it appends ab,
// then the escaped quote, then c. start must move past each escaped character, or that character
// would be copied again with the next run.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (IsSafeASCII(b)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other control characters (\b and \f included) and the HTML-sensitive < > &.
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(s.substr(i));
    if (d.size == 1 && d.rune == unicode::kRuneError) {
      out.append(s.substr(start, i - start));
      // Each bad byte is written as an escape, so invalid input bytes do not reach the output.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid in JSON but line terminators in JavaScript source.
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  // The last run; a string with nothing to escape is copied here in one piece.
  out.append(s.substr(start));
  out.push_back('"');
}

// Gives the same text as a number inside encoded JSON, so NaN and the infinities come out as
// "null".
std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

// Strings come back bare, without quotes or escapes, and floats without an exponent: 1e21 is
// written out with its 21 zeros, where Encode gives 1e+21. Integers and containers take their
// compact JSON form.
std::string PlainText(const nlohmann::json& v, std::string_view null_text) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return std::string(null_text);
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_float:
      return FormatPlainFloat(v.get<double>());
    default:
      return Encode(v);
  }
}

std::string FormatPlainFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // Replacing a zero with 0.0 drops the sign, so a negative zero prints as "0".
  AppendPlain(out, v == 0 ? 0.0 : v);
  return out;
}

// Uses the exponent form below 0.0001 and from 10^exp_from up. With exp_from 21, 1e20 is printed
// plainly and 1e21 as "1e+21"; 0.00001 gives "1e-05", with the zero that AppendFloat would remove.
std::string FormatShortFloat(double v, int exp_from) {
  // These values are settled first because "inf" has no "e" to look for in the text below.
  if (!std::isfinite(v) || v == 0) return FormatPlainFloat(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  int exp = 0;
  std::string_view e = sci.substr(sci.find('e') + 1);
  if (e.starts_with('+')) e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (exp < -4 || exp >= exp_from) return std::string(sci);
  return FormatPlainFloat(v);
}

std::optional<double> ParseFloat(std::string_view text) {
  // from_chars takes a "-" but no "+", and neither twice.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this test "+-1" would be read as -1 once the plus is gone.
    if (text.starts_with('-')) return std::nullopt;
  }
  // The NaN of C's readers may carry a payload ("nan(1)"); a written number never does.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "1.5x" and "1 " give nothing. A value out of range gives
  // nothing too, even one that is merely too small, which Parser::Number reads as zero.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<nlohmann::json> Parse(std::string_view text) { return Parser<nlohmann::json>(text).Run(); }

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return Parser<nlohmann::ordered_json>(text).Run();
}

Result<nlohmann::json> Parse(std::string_view text, const ParseBounds& bounds) {
  return Parser<nlohmann::json>(text, &bounds).Run();
}

// Parses without bounds and drops the value it builds; only the place where the text broke off is
// of interest.
std::optional<OpenEnd> ReadOpenEnd(std::string_view text) {
  return Parser<nlohmann::json>(text).RunToEnd();
}

Result<nlohmann::json> Parse(std::string_view text, const ParseBounds& bounds, Keys keys) {
  return Parser<nlohmann::json>(text, &bounds, keys).Run();
}

const nlohmann::json* Field(const nlohmann::json& obj, std::string_view name) {
  return FieldOf(obj, name);
}

const nlohmann::ordered_json* Field(const nlohmann::ordered_json& obj, std::string_view name) {
  return FieldOf(obj, name);
}

// Binary values count as arrays, and a discarded value is named like null.
std::string_view KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary: return "array";
    default: return "null";
  }
}

Error Read(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const nlohmann::json* f = Field(obj, name);
  // Field also gives a null pointer when obj is not an object, so that case counts as a missing
  // member and is no error. A default already in out therefore stands.
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_string()) return TypeError(*f, name, "string");
  out = f->get<std::string>();
  return {};
}

Error Read(const nlohmann::json& obj, std::string_view name, bool& out) {
  const nlohmann::json* f = Field(obj, name);
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_boolean()) return TypeError(*f, name, "bool");
  out = f->get<bool>();
  return {};
}

Error Read(const nlohmann::json& obj, std::string_view name, std::int64_t& out) {
  const nlohmann::json* f = Field(obj, name);
  if (f == nullptr || f->is_null()) return {};
  std::int64_t v = 0;
  // The value goes to a local first, so out is unchanged when the member is refused.
  if (!IntegerIn(*f, std::numeric_limits<std::int64_t>::min(),
                 std::numeric_limits<std::int64_t>::max(), v)) {
    return TypeError(*f, name, "int64");
  }
  out = v;
  return {};
}

Error Read(const nlohmann::json& obj, std::string_view name, int& out) {
  const nlohmann::json* f = Field(obj, name);
  if (f == nullptr || f->is_null()) return {};
  std::int64_t v = 0;
  // The limits of int are tested before the cast below, so a value that does not fit is an error
  // and does not wrap.
  if (!IntegerIn(*f, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v)) {
    return TypeError(*f, name, "int");
  }
  out = static_cast<int>(v);
  return {};
}

Error Read(const nlohmann::json& obj, std::string_view name, double& out) {
  const nlohmann::json* f = Field(obj, name);
  if (f == nullptr || f->is_null()) return {};
  // Integers are accepted as well; above 2^53 they may be rounded to the nearest double.
  if (!f->is_number()) return TypeError(*f, name, "float64");
  out = f->get<double>();
  return {};
}

Error Read(const nlohmann::json& obj, std::string_view name, std::vector<std::string>& out) {
  const nlohmann::json* f = Field(obj, name);
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_array()) return TypeError(*f, name, "[]string");
  // The list is built aside and moved over at the end, so a bad element leaves out as it was. On
  // success the old contents are replaced, not added to.
  std::vector<std::string> v;
  v.reserve(f->size());
  for (const auto& item : *f) {
    if (item.is_null()) {
      // A null element becomes an empty string and keeps its place, so positions match the input.
      v.emplace_back();
    } else if (item.is_string()) {
      v.push_back(item.get<std::string>());
    } else {
      return TypeError(item, name, "string");
    }
  }
  out = std::move(v);
  return {};
}

Error Read(const nlohmann::json& obj, std::string_view name, nlohmann::json& out) {
  const nlohmann::json* f = Field(obj, name);
  if (f == nullptr || f->is_null()) return {};
  // The value is copied whatever its kind. As null is skipped above, the caller can't tell it from
  // a missing member.
  out = *f;
  return {};
}

namespace {

// V is std::string or bool; any type other than bool is treated as a string. The map is filled
// aside, so on an error out keeps its old entries.
template <class V>
Error readMap(const nlohmann::json& obj, std::string_view name, std::map<std::string, V>& out) {
  constexpr std::string_view kind = std::is_same_v<V, bool> ? "bool" : "string";
  // Names only the kind of the wrong value, where TypeError adds the literal of a number.
  auto typeError = [&](const nlohmann::json& got, std::string_view where, std::string_view want) {
    std::string msg = "json: cannot unmarshal ";
    msg.append(KindName(got)).append(" into field \"").append(where);
    msg.append("\" of type ").append(want);
    return errors::New(std::move(msg));
  };
  const nlohmann::json* f = Field(obj, name);
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_object()) return typeError(*f, name, "map[string]" + std::string(kind));
  std::map<std::string, V> m;
  for (const auto& [k, v] : f->items()) {
    if (v.is_null()) {
      // A null entry is kept with the empty value of its type: an empty string or false.
      m[k] = V{};
    } else if ((std::is_same_v<V, bool> && v.is_boolean()) ||
               (!std::is_same_v<V, bool> && v.is_string())) {
      m[k] = v.template get<V>();
    } else {
      // The message names the entry as well as the field: a bad "env" in "labels" is reported as
      // "labels.env".
      return typeError(v, std::string(name) + "." + k, kind);
    }
  }
  out = std::move(m);
  return {};
}

}  // namespace

Error Read(const nlohmann::json& obj, std::string_view name,
           std::map<std::string, std::string>& out) {
  return readMap(obj, name, out);
}

Error Read(const nlohmann::json& obj, std::string_view name, std::map<std::string, bool>& out) {
  return readMap(obj, name, out);
}

}  // namespace kuvo::json
