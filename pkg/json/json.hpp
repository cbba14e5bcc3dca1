#pragma once

// JSON output byte-for-byte as the system's peers expect it, and decoding helpers with the same
// rules on both sides.
//
// Encoding: compact; object keys in stored order (nlohmann::json keeps keys sorted, so free-form
// maps come out sorted; build records as nlohmann::ordered_json in field order); "<", ">", "&",
// U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029; control characters as \n \r
// \t or \u00XX; each invalid UTF-8 byte as \ufffd; integers as integers; floats in the shortest
// form that reads back exactly (3.0 -> 3, 0.1, 1e-7, 1e20 -> 100000000000000000000, 1e+21).
// NaN and infinities have no JSON form: they are written as null, so encoding never fails.
// Binary values are written as base64 strings.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.hpp"

namespace kuvo::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string Encode(const nlohmann::json& v);
std::string Encode(const nlohmann::ordered_json& v);
// Encode's bytes appended to out, for answers written a piece at a time.
void AppendEncoded(std::string& out, const nlohmann::json& v);
void AppendEncoded(std::string& out, const nlohmann::ordered_json& v);
// Encode plus "\n": one line of a JSON stream.
std::string EncodeLine(const nlohmann::json& v);
std::string EncodeLine(const nlohmann::ordered_json& v);
// Indented form: every element on its own line starting with prefix and one indent per level;
// empty objects and arrays stay "{}" and "[]". No trailing newline.
std::string EncodeIndent(const nlohmann::json& v, std::string_view prefix, std::string_view indent);
std::string EncodeIndent(const nlohmann::ordered_json& v, std::string_view prefix,
                         std::string_view indent);

// Any other value nlohmann can convert: a type with a to_json for nlohmann::json (maps, vectors,
// strings, numbers) is encoded through nlohmann::json (keys sorted), a type that only converts
// to nlohmann::ordered_json (records built in field order) through that.
template <class T>
concept OtherValue = !std::is_same_v<std::remove_cvref_t<T>, nlohmann::json> &&
                     !std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json>;

template <OtherValue T>
auto ToJson(const T& v) {
  if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
    return nlohmann::json(v);
  } else {
    return nlohmann::ordered_json(v);
  }
}

template <OtherValue T>
std::string Encode(const T& v) {
  return Encode(ToJson(v));
}
template <OtherValue T>
std::string EncodeLine(const T& v) {
  return EncodeLine(ToJson(v));
}
template <OtherValue T>
std::string EncodeIndent(const T& v, std::string_view prefix, std::string_view indent) {
  return EncodeIndent(ToJson(v), prefix, indent);
}

// Appends s as a JSON string literal with the escapes above.
void AppendString(std::string& out, std::string_view s);
// A finite double in the encoder's number form; NaN and infinities give "null".
std::string FormatFloat(double v);
// A double as text for a reader rather than a parser: the shortest digits that read back as the
// same double, never with an exponent (1e23 -> "100000000000000000000000", 1e-7 ->
// "0.0000001", 3.0 -> "3"); NaN and infinities as "NaN", "+Inf" and "-Inf", and a negative
// zero as "0", since a reader's zero has no sign. Every float written as text for a user or a
// tool goes through this one form, so that no reader meets digits nobody wrote (the exact binary
// expansion, 99999999999999991611392).
std::string FormatPlainFloat(double v);
// The same digits in a short form for messages: plain while the decimal exponent is from -4 up
// to below exp_from, else d.ddde±XX. With exp_from 6 it is the "%g" form (1.5, 0.0001, 1e-05,
// 1e+06); with 21 numbers up to 21 digits stay plain (1e+21). NaN, infinities and a negative
// zero as FormatPlainFloat writes them.
std::string FormatShortFloat(double v, int exp_from);
// A value as text where a text is wanted (a template, a header, a message): a string as it is,
// true or false, an integer's digits, a float as FormatPlainFloat writes it, a list or an object
// as its JSON (so its floats as the encoder writes them: 1e+23, -0); null as null_text, each
// reader's own word for nothing (a template writes nothing, a message "<nil>").
std::string PlainText(const nlohmann::json& v, std::string_view null_text = "");

// Wrapped by every syntax error of Parse (a number beyond double range is not one).
inline const Error kErrSyntax = errors::New("json: syntax error");

// Parses exactly one JSON value; anything but white space after it is an error. Invalid UTF-8
// and lone \u surrogates inside strings become U+FFFD; on duplicate keys the last one wins.
// Integers without fraction or exponent stay integers (int64, else uint64); other numbers are
// doubles, and a number out of double range is an error. Nesting deeper than 10000 is an error.
// Error texts: "unexpected end of JSON input", "invalid character 'x' looking for beginning of
// value", "invalid character 'x' after top-level value", ...
Result<nlohmann::json> Parse(std::string_view text);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

// What one parse of outside input may make. A text of tiny values ("[{},{},...]") makes some
// forty times its bytes in values, so what a parse makes is counted as it is made: each value
// (every scalar, array and object, an object's key counted with its member) at
// kParsedValueBytes, a string or key at its bytes besides, and the parse stops before it grows
// past a bound.
struct ParseBounds {
  // Values at most; past them the parse stops with an error wrapping kErrTooManyValues. 0: no
  // bound.
  std::size_t max_values = 0;
  // Asked for room before what the parse has made passes kParseHoldStep bytes, and each further
  // step, with all it will have made by then (whole steps); a false stops the parse with
  // kErrNoRoom. Lets the caller count the values where their text is counted; a small text asks
  // for none.
  std::function<bool(std::size_t bytes)> hold = nullptr;
};
// What one value is counted at: its slot, the node or block it lives in and the allocator's
// share take about 64 bytes once parsed ("{}" in an array, a short string, an object's member);
// twice that leaves room for an array's growth and the allocator's slack.
inline constexpr std::size_t kParsedValueBytes = 128;
// Room is asked for this much at a time, so that a small text asks for none.
inline constexpr std::size_t kParseHoldStep = std::size_t{64} << 10;
inline const Error kErrTooManyValues = errors::New("json: çok fazla değer");
inline const Error kErrNoRoom = errors::New("json: çözülen değerlere yer kalmadı");

// Parse within the bounds; the same values and errors otherwise.
Result<nlohmann::json> Parse(std::string_view text, const ParseBounds& bounds);

// How a parse reads an object's keys.
enum class Keys {
  // As texts are read: invalid UTF-8 and lone \u surrogates become U+FFFD, so "a\xffb" and
  // "a\ufffdb" are one key and the last member wins.
  kRepaired,
  // As they were sent: an invalid byte stays as it is and a lone \u surrogate is kept as its
  // three bytes (which are not UTF-8), so KeptKey refuses the key and no key that cannot be
  // kept as it is merges with one that can. Texts are repaired all the same. For a request
  // that saves what it sends, so that a key is refused rather than stored changed.
  kAsSent,
};
// Parse within the bounds, keys read as `keys` says.
Result<nlohmann::json> Parse(std::string_view text, const ParseBounds& bounds, Keys keys);

// Where a text that begins a JSON value but ends inside it stands, as Parse reads it, so that a
// reader of a text still arriving can tell what it may become by the one grammar:
//   ReadOpenEnd("{\"a\":[1,tr") gives close "ue]}" and inner "ue]".
struct OpenEnd {
  // What ends the value where the text ends, as briefly as it can be ended: the rest of the token
  // the text ends inside (a string's quote, a literal's letters, a digit a number still needs, a
  // key's ":null"), a value where one is awaited, then every container closed ...
  std::string close;
  // ... and the same but with the outermost container left open after its last member.
  std::string inner;
  bool outer_object = false;  // the outermost container is an object
  bool outer_empty = false;   // ... and no member of it has begun
};
// Nothing when the text holds a whole value or goes on in a way no JSON value does. A number the
// text ends with may still go on, so it counts as cut there (close ""), whatever its value; an
// empty or blank text awaits a value ("null").
std::optional<OpenEnd> ReadOpenEnd(std::string_view text);

// The member of obj named name: the exact key when present, else the first key (in stored
// order) equal to name under simple case folding. nullptr when obj is no object or none matches.
const nlohmann::json* Field(const nlohmann::json& obj, std::string_view name);
const nlohmann::ordered_json* Field(const nlohmann::ordered_json& obj, std::string_view name);

// Typed readers of one member (found with Field). An absent member or a null leaves `out`
// unchanged and returns no error. A value of the wrong type returns an error naming the member
// and the expected type ("json: cannot unmarshal string into field "n" of type int") and leaves
// `out` unchanged. Numbers with a fraction or exponent are not integers; integers must fit.
Error Read(const nlohmann::json& obj, std::string_view name, std::string& out);
Error Read(const nlohmann::json& obj, std::string_view name, bool& out);
Error Read(const nlohmann::json& obj, std::string_view name, std::int64_t& out);
Error Read(const nlohmann::json& obj, std::string_view name, int& out);
Error Read(const nlohmann::json& obj, std::string_view name, double& out);
Error Read(const nlohmann::json& obj, std::string_view name, std::vector<std::string>& out);
// Any value: copied as it is (a null leaves out unchanged, as above).
Error Read(const nlohmann::json& obj, std::string_view name, nlohmann::json& out);
// An object of texts or of booleans, read as a fresh map: a null entry stores the zero value,
// an entry of another kind is a type error naming "name.key".
Error Read(const nlohmann::json& obj, std::string_view name,
           std::map<std::string, std::string>& out);
Error Read(const nlohmann::json& obj, std::string_view name, std::map<std::string, bool>& out);

// Optional members: a present, non-null value sets out; absent or null leaves it unchanged (a
// target that starts as nullopt therefore stays nullopt).
template <class T>
Error Read(const nlohmann::json& obj, std::string_view name, std::optional<T>& out) {
  T value{};
  if (out) value = *out;
  const nlohmann::json* f = Field(obj, name);
  if (f == nullptr || f->is_null()) return {};
  if (Error err = Read(obj, name, value)) return err;
  out = std::move(value);
  return {};
}

// The error of a member whose value has the wrong type, worded as the readers above word it:
// "json: cannot unmarshal object into field "name" of type string".
Error FieldTypeError(const nlohmann::json& got, std::string_view name, std::string_view type);

// The value's type as the error texts name it: "string", "number", "bool", "object", "array",
// "null".
std::string_view KindName(const nlohmann::json& v);

// --- Numbers as what they hold ---
//
// Parse keeps an integer an integer (int64, else uint64), and so does everything that hands it
// on; nlohmann's own == between two kinds of number goes through a double (2^53+1 equals 2^53)
// or casts an unsigned integer to a signed one (2^64-1 equals -1), so values that may hold
// either kind are compared with these.

// The double a whole text holds: an optional "+" or "-", decimal digits with an optional
// fraction and exponent ("2", "-0.7", ".5", "1e3"), or Inf, Infinity and NaN in any case.
// Nothing for any other text (blanks, a second sign, hexadecimal, separators) and for a number
// beyond the range of a double. Every reader of a number written as text reads its strict text
// with this, after its own separators and blanks are read.
std::optional<double> ParseFloat(std::string_view text);

// The integer a text holds: an optional "+" or "-" and decimal digits only, as an int64 when it
// fits one, else as a uint64. Nothing for any other text, for a number beyond both ranges, and
// for a negative zero, which Parse keeps as the float -0.
std::optional<nlohmann::json> ParseInteger(std::string_view text);

// The whole number a text holds, as ParseInteger reads it, also when it carries a zero fraction:
// an optional sign, decimal digits, and optionally "." followed by zeros only ("12", "12.",
// "12.00"). "9007199254740993.0" is the integer 9007199254740993, which no double holds. Every
// reader that turns a written number into an integer calls this on its strict text, after its
// own separators are read, so that the rule cannot differ between them. Nothing for any other
// text (an exponent, a non-zero fraction, no digit before the point), for a number beyond both
// ranges, and for a negative zero ("-0.00").
std::optional<nlohmann::json> ParseWholeNumber(std::string_view text);

// Orders two numbers by the values they hold, exactly whatever their kinds: 2^53+1 is above
// 2^53, 2^64-1 above -1, and 3 equals 3.0. Unordered when either is NaN or no number.
std::partial_ordering CompareNumbers(const nlohmann::json& a, const nlohmann::json& b);

// Deep equality with numbers equal when CompareNumbers finds them so, whatever their kinds (1
// and 1.0 are equal, 2^64-1 and -1 are not); every other value as nlohmann's ==.
bool Equal(const nlohmann::json& a, const nlohmann::json& b);

// --- Values a store keeps as they are ---
//
// A database document cannot hold every JSON value as it is: a key that is empty, holds a NUL
// byte or is not valid UTF-8 is refused there or comes back changed, and so may a string that is
// not valid UTF-8. What a request saves is refused when it holds such a key (FindUnkeptKey, the
// field named); what the model or a tool sent is stored as Keepable makes it. Both happen before
// any store, so every store keeps the same.

// Whether every store keeps key as it is: not empty, no NUL byte, valid UTF-8.
bool KeptKey(std::string_view key);

// The first key of a value that a store cannot keep: Path names the object that holds it.
struct UnkeptKey {
  std::string Path;
  std::string Key;
};
// Looks depth first, an object's own keys (in order) before what its members hold, so the keys
// on the way to the one found are kept. The path starts at `path` and adds ".key" for a member
// and "[i]" for an element: FindUnkeptKey({"input": {"": 1}}, "nodes[0].config") finds "" in
// "nodes[0].config.input".
std::optional<UnkeptKey> FindUnkeptKey(const nlohmann::json& v, std::string_view path);
// The field error that refuses a value holding such a key, the same for every record: its field
// is the path of the object holding the key, its message the reason followed by the key quoted
// as it was written (unicode::QuoteAsSent): "anahtar boş olamaz ve NUL karakteri içeremez: " for
// an empty key or one holding NUL, else "anahtar geçerli UTF-8 değil: ". Nothing when every key
// of v is kept.
std::optional<errors::FieldError> UnkeptKeyError(const nlohmann::json& v, std::string_view path);

// v as near as can be in a form every store keeps as it is. A key KeptKey refuses is renamed:
// each invalid byte and each NUL byte becomes U+FFFD, and an empty key is U+FFFD. Kept keys keep
// their names; a new name already taken in the same object (by a kept key, or by a renamed one
// before it in key order) gets a further U+FFFD until it is free, so no two members become one.
// Each invalid byte of a string becomes U+FFFD, as the encoder writes it. Nothing else changes.
nlohmann::json Keepable(const nlohmann::json& v);
std::map<std::string, std::string> Keepable(const std::map<std::string, std::string>& m);

// A JSON text the model or a tool wrote, as a value that every store and tool can keep: keys
// read as they were sent (Keys::kAsSent) and then made Keepable, so that "a\xffb" beside
// "a\ufffdb" stays two members rather than merging when read. A lone \u surrogate escape in a
// key is read as its three bytes, so it becomes three U+FFFD. Errors as Parse's.
Result<nlohmann::json> ParseKeepable(std::string_view text);

}  // namespace kuvo::json
