#pragma once

// A small owning layer over libbson: documents to build filters and records, and read-only
// views to decode them. Keys and values are copied in; nothing here parses query text, so a
// value taken from a request is always stored as the plain value it is.
//
// A value is read back as it was written. An append that cannot go in as it is (a key that
// json::KeptKey refuses, a document past BSON's size) leaves the document incomplete: Err tells
// so, and Collection sends no incomplete document.

#include <bson/bson.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/storage/errors.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::storage {

class View;

// An owned BSON document (or array, when built with Doc::Array).
class Doc {
 public:
  Doc();
  explicit Doc(const bson_t* copy_of);
  Doc(Doc&& other) noexcept;
  Doc& operator=(Doc&& other) noexcept;
  Doc(const Doc& other);
  Doc& operator=(const Doc& other);
  ~Doc();

  Doc& Str(std::string_view key, std::string_view v);
  Doc& Int(std::string_view key, std::int64_t v);
  Doc& Int32(std::string_view key, std::int32_t v);
  Doc& Bool(std::string_view key, bool v);
  Doc& Double(std::string_view key, double v);
  // A BSON date: milliseconds since 1970, finer parts dropped.
  Doc& Time(std::string_view key, timefmt::Time t);
  Doc& Null(std::string_view key);
  Doc& Sub(std::string_view key, const Doc& d);       // embedded document
  Doc& Arr(std::string_view key, const Doc& array);   // array built with Array()
  Doc& Strs(std::string_view key, const std::vector<std::string>& v);
  // An array of doubles (a vector of 32-bit floats widens exactly).
  Doc& Floats(std::string_view key, const std::vector<float>& v);
  // {key: {$regex: text with its metacharacters quoted, $options: "i"}}: the text as a
  // literal, case-insensitive substring of the field.
  Doc& ContainsIgnoringCase(std::string_view key, std::string_view text);
  // {$or: [the condition above for each field]}: the text in any of the fields.
  Doc& AnyContainsIgnoringCase(std::initializer_list<std::string_view> fields,
                               std::string_view text);
  // A BSON regular expression without options, for the patterns the stores build themselves
  // (never a pattern a request sent). A pattern holds no NUL byte.
  Doc& Regex(std::string_view key, const std::string& pattern);
  // An array of such regular expressions.
  Doc& Regexes(std::string_view key, const std::vector<std::string>& patterns);
  // A JSON value of any shape as its BSON counterpart: an integer above the signed 64-bit
  // range as a Decimal128, which View::Json reads back as the same integer.
  Doc& Json(std::string_view key, const nlohmann::json& v);

  // An array: its keys are the positions, given by Push.
  static Doc Array();
  Doc& Push(const Doc& d);
  Doc& PushStr(std::string_view v);

  const bson_t* Get() const { return b_; }
  bson_t* Mut() { return b_; }
  View Read() const;
  std::string DebugJSON() const;

  // No error when every append went in; otherwise an error naming the first key that did not
  // (its cause ErrUnkeptKey).
  Error Err() const;

 private:
  std::string nextKey();
  // Runs append when the key can go in as it is, and notes the key when it did not.
  template <class Append>
  Doc& put(std::string_view key, Append append);
  // Notes the first key of an append that did not go in.
  void unkept(std::string_view key);
  bson_t* b_;  // never null, except in a moved-from Doc
  std::uint32_t next_ = 0;
  std::optional<std::string> unkept_{};  // the first key that did not go in
};

// A read-only view of a document that someone else keeps alive.
class View {
 public:
  explicit View(const bson_t* b) : b_(b) {}
  const bson_t* Get() const { return b_; }

  bool Has(std::string_view key) const;
  std::string Str(std::string_view key) const;            // "" when absent or not a string
  std::int64_t Int(std::string_view key) const;            // any number type; 0 when absent
  bool Bool(std::string_view key) const;
  double Double(std::string_view key) const;
  timefmt::Time Time(std::string_view key) const;          // zero time when absent
  std::optional<timefmt::Time> OptTime(std::string_view key) const;
  std::vector<std::string> Strs(std::string_view key) const;
  // The numbers of an array as 32-bit floats; other elements are skipped.
  std::vector<float> Floats(std::string_view key) const;
  // Each element of an array of documents, copied.
  std::vector<Doc> Docs(std::string_view key) const;
  std::optional<Doc> SubDoc(std::string_view key) const;
  nlohmann::json Json(std::string_view key) const;         // null when absent

 private:
  bool find(std::string_view key, bson_iter_t* it) const;
  const bson_t* b_;
};

// text with each of \ . + * ? ( ) [ ] { } ^ $ | behind a backslash, so that a regular
// expression made of it matches the text literally.
std::string QuoteMeta(std::string_view text);

// Any BSON value as JSON (dates as milliseconds, other special types as null). A Decimal128
// holding a whole number within the signed or unsigned 64-bit range is that integer; any other
// is the nearest double (null for NaN and the infinities, which JSON has no form for).
nlohmann::json ToJson(bson_iter_t* it);

}  // namespace kuvo::storage
