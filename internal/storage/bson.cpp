/*
 * Builds BSON documents from typed values and JSON, and decodes them into copies the caller owns.
 * An append that fails does not stop a chain of calls: its key is noted in unkept_, later appends
 * still run, and Err reports the first. Sub and Arr copy the nested document and take over the key
 * noted there, so one Err on the outermost Doc covers what was put into it. On the way back, View
 * looks a key up from the start of the document and hands the element to a typed read or to
 * ToJson, which turns the Decimal128 that appendJson writes for large integers back into integers.
 */
#include "internal/storage/bson.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::storage {

namespace {

// libbson measures a key with strlen when its length is negative; passing the real length lets a
// key be a string_view with no NUL after it.
int klen(std::string_view k) { return static_cast<int>(k.size()); }

// Appends v under key; false when some key of it cannot go in as it is (named in `failed`): the
// document is then incomplete, and is never sent.
bool appendJson(bson_t* b, std::string_view key, const nlohmann::json& v, std::string& failed) {
  // A BSON key ends at its first NUL byte, so one holding a NUL cannot be stored whole. Nested
  // keys are checked here too, since the recursion enters at the top.
  if (!json::KeptKey(key)) {
    failed = key;
    return false;
  }
  bool ok = false;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      ok = bson_append_null(b, key.data(), klen(key));
      break;
    case nlohmann::json::value_t::boolean:
      ok = bson_append_bool(b, key.data(), klen(key), v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      ok = bson_append_int64(b, key.data(), klen(key), v.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned: {
      const std::uint64_t u = v.get<std::uint64_t>();
      // nlohmann's parser gives 42 this unsigned kind as well. Up to 9223372036854775807 it is
      // stored as a plain int64; 9223372036854775808 is the first to take the Decimal128.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        ok = bson_append_int64(b, key.data(), klen(key), static_cast<std::int64_t>(u));
        break;
      }
      // BSON has no unsigned integer; a Decimal128 holds every one exactly.
      bson_decimal128_t dec;
      ok = bson_decimal128_from_string(std::to_string(u).c_str(), &dec) &&
           bson_append_decimal128(b, key.data(), klen(key), &dec);
      break;
    }
    case nlohmann::json::value_t::number_float:
      ok = bson_append_double(b, key.data(), klen(key), v.get<double>());
      break;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The explicit size keeps a NUL inside the string, which BSON allows in values though not in
      // keys.
      ok = bson_append_utf8(b, key.data(), klen(key), s.data(), static_cast<int>(s.size()));
      break;
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array: {
      bson_t child;
      const bool object = v.is_object();
      // The child writes into the buffer of b, so b takes no other append until the matching end
      // call. If begin fails, ok stays false and the container's own key is named.
      if (object ? !bson_append_document_begin(b, key.data(), klen(key), &child)
                 : !bson_append_array_begin(b, key.data(), klen(key), &child)) {
        break;
      }
      bool whole = true;
      if (object) {
        for (const auto& [k, e] : v.items()) {
          if (!(whole = appendJson(&child, k, e, failed))) break;
        }
      } else {
        std::uint32_t i = 0;
        for (const auto& e : v) {
          if (!(whole = appendJson(&child, std::to_string(i++), e, failed))) break;
        }
      }
      // The end call stands before `whole` so that it runs even when an element failed; without it
      // the parent would stay open in the middle of its child.
      ok = (object ? bson_append_document_end(b, &child) : bson_append_array_end(b, &child)) &&
           whole;
      // Leaves before `failed` is set below, which would replace the innermost key with this
      // container's: for {"config": {"": 1}} the empty key is named, not config.
      if (!whole) return false;
      break;
    }
  }
  if (!ok) failed = key;
  return ok;
}

// A Decimal128 that holds a whole number within the signed or unsigned 64-bit range, as that
// integer.
std::optional<nlohmann::json> wholeDecimal(const bson_decimal128_t& d) {
  // Infinity, NaN, and coefficients past the format's (which read as zero) start with 11.
  if (((d.high >> 61) & 3) == 3) return std::nullopt;
  const bool negative = (d.high >> 63) != 0;
  // The 14 exponent bits are biased by 6176 and the coefficient is the 113 bits below them. 1.5E+3
  // is held as 15 with a stored exponent of 6178, so as 15 times 10^2.
  int exponent = static_cast<int>((d.high >> 49) & 0x3FFF) - 6176;
  unsigned __int128 c = (static_cast<unsigned __int128>(d.high & 0x1FFFFFFFFFFFFULL) << 64) | d.low;
  // A negative exponent is used up by dropping trailing zeros: 1500.00 is 150000 times 10^-2 and
  // becomes 1500, while 0.1 is 1 times 10^-1 and has a fraction, so it is no whole number.
  for (; exponent < 0; ++exponent) {
    if (c % 10 != 0) return std::nullopt;
    c /= 10;
  }
  // Multiplying only while c fits in 64 bits keeps the product within 128 and ends the loop early:
  // 1E+25 stops after 20 rounds, at 10^20. A zero stops at once, whatever its exponent.
  for (; exponent > 0 && c != 0 && c <= UINT64_MAX; --exponent) c *= 10;
  if (c > UINT64_MAX) return std::nullopt;
  const auto u = static_cast<std::uint64_t>(c);
  if (!negative) {
    // The signed kind is preferred whenever the value fits, the same split appendJson makes when
    // it writes.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return u;
  }
  // -0 is left to the double, which keeps its sign.
  if (u == 0 || u > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  // Subtracting in unsigned arithmetic avoids negating a signed value that has no positive
  // counterpart: for u = 9223372036854775808 the result is the same bits, which read as the lowest
  // int64.
  return static_cast<std::int64_t>(0 - u);
}

nlohmann::json decimalJson(const bson_decimal128_t& d) {
  if (auto whole = wholeDecimal(d)) return *whole;
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&d, text);
  // A finite Decimal128 prints as a JSON number, which the parser reads as the nearest double.
  auto parsed = json::Parse(text);
  // The texts for NaN and the infinities are not JSON numbers, so they end up as null here.
  return parsed && parsed->is_number() ? *parsed : nlohmann::json();
}

}  // namespace

Doc::Doc() : b_(bson_new()) {}
// A deep copy, so the source may be a view of bytes that soon go away, as in View::Docs.
Doc::Doc(const bson_t* copy_of) : b_(bson_copy(copy_of)) {}
// The copy goes on numbering where the original stood and stays as incomplete as it was. A
// moved-from Doc has no document to copy.
Doc::Doc(const Doc& other)
    : b_(bson_copy(other.Get())), next_(other.next_), unkept_(other.unkept_) {}
// Leaves null behind, which the destructor checks for, so the document is freed once.
Doc::Doc(Doc&& other) noexcept
    : b_(std::exchange(other.b_, nullptr)), next_(other.next_), unkept_(std::move(other.unkept_)) {}
Doc& Doc::operator=(const Doc& other) {
  // The copy is made in full before anything here changes; the old document is swapped into the
  // temporary and freed with it.
  if (this != &other) *this = Doc(other);
  return *this;
}
Doc& Doc::operator=(Doc&& other) noexcept {
  // The old document passes to `other` and is freed when that one is destroyed or assigned again.
  std::swap(b_, other.b_);
  next_ = other.next_;
  unkept_ = std::move(other.unkept_);
  return *this;
}
Doc::~Doc() {
  if (b_ != nullptr) bson_destroy(b_);
}

template <class Append>
Doc& Doc::put(std::string_view key, Append append) {
  // A refused key short-circuits, so append is not run for it and nothing is written.
  if (!json::KeptKey(key) || !append()) unkept(key);
  return *this;
}

void Doc::unkept(std::string_view key) {
  // An optional rather than an empty string marks the failure, because the empty key is itself one
  // that is refused.
  if (!unkept_) unkept_ = std::string(key);
}

Error Doc::Err() const {
  if (!unkept_) return {};
  return errors::WithCause("storage: belge yazılamadı: " + unicode::Quote(*unkept_) +
                               " anahtarı veritabanına olduğu gibi yazılamaz",
                           ErrUnkeptKey);
}

Doc& Doc::Str(std::string_view key, std::string_view v) {
  return put(key, [&] {
    return bson_append_utf8(b_, key.data(), klen(key), v.data(), static_cast<int>(v.size()));
  });
}
Doc& Doc::Int(std::string_view key, std::int64_t v) {
  return put(key, [&] { return bson_append_int64(b_, key.data(), klen(key), v); });
}
Doc& Doc::Int32(std::string_view key, std::int32_t v) {
  return put(key, [&] { return bson_append_int32(b_, key.data(), klen(key), v); });
}
Doc& Doc::Bool(std::string_view key, bool v) {
  return put(key, [&] { return bson_append_bool(b_, key.data(), klen(key), v); });
}
Doc& Doc::Double(std::string_view key, double v) {
  return put(key, [&] { return bson_append_double(b_, key.data(), klen(key), v); });
}
Doc& Doc::Time(std::string_view key, timefmt::Time t) {
  // floor rounds towards the past on both sides of 1970: half a millisecond before it becomes -1,
  // where a cast would give 0.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return put(key, [&] { return bson_append_date_time(b_, key.data(), klen(key), ms); });
}
Doc& Doc::Null(std::string_view key) {
  return put(key, [&] { return bson_append_null(b_, key.data(), klen(key)); });
}
Doc& Doc::Sub(std::string_view key, const Doc& d) {
  put(key, [&] { return bson_append_document(b_, key.data(), klen(key), d.Get()); });
  // If the outer append failed as well, its key was noted first and this call changes nothing.
  if (d.unkept_) unkept(*d.unkept_);
  return *this;
}
Doc& Doc::Arr(std::string_view key, const Doc& array) {
  put(key, [&] { return bson_append_array(b_, key.data(), klen(key), array.Get()); });
  if (array.unkept_) unkept(*array.unkept_);
  return *this;
}
Doc& Doc::Strs(std::string_view key, const std::vector<std::string>& v) {
  Doc a = Array();
  for (const auto& s : v) a.PushStr(s);
  return Arr(key, a);
}
Doc& Doc::Floats(std::string_view key, const std::vector<float>& v) {
  return put(key, [&] {
    bson_t child;
    // Writes the elements straight into b_'s buffer, without a separate array Doc to copy in
    // afterwards.
    if (!bson_append_array_begin(b_, key.data(), klen(key), &child)) return false;
    char buf[16];
    bool whole = true;
    for (std::size_t i = 0; i < v.size() && whole; ++i) {
      const char* k = nullptr;
      // k points either into buf or to a constant string of libbson, so it is k that must be used,
      // and before the next round overwrites buf. Ten digits and a NUL fit in 16 bytes.
      const size_t n = bson_uint32_to_string(static_cast<uint32_t>(i), &k, buf, sizeof buf);
      whole = bson_append_double(&child, k, static_cast<int>(n), v[i]);
    }
    return bson_append_array_end(b_, &child) && whole;
  });
}
Doc& Doc::ContainsIgnoringCase(std::string_view key, std::string_view text) {
  Doc re;
  // Quoting makes "a.b" into "a\.b", which no longer matches "axb". An empty text gives an empty
  // pattern, which matches any string.
  re.Str("$regex", QuoteMeta(text)).Str("$options", "i");
  return Sub(key, re);
}
Doc& Doc::AnyContainsIgnoringCase(std::initializer_list<std::string_view> fields,
                                  std::string_view text) {
  // Needs at least one field, since MongoDB refuses an empty $or.
  Doc any = Array();
  for (std::string_view f : fields) any.Push(Doc().ContainsIgnoringCase(f, text));
  return Arr("$or", any);
}
Doc& Doc::Regex(std::string_view key, const std::string& pattern) {
  return put(key,
             [&] { return bson_append_regex(b_, key.data(), klen(key), pattern.c_str(), ""); });
}
Doc& Doc::Regexes(std::string_view key, const std::vector<std::string>& patterns) {
  Doc a = Array();
  // Push and PushStr add only documents and strings, so the position is drawn from nextKey by
  // hand.
  for (const auto& p : patterns) a.Regex(a.nextKey(), p);
  return Arr(key, a);
}
Doc& Doc::Json(std::string_view key, const nlohmann::json& v) {
  std::string failed;
  // Does not go through put, because the key to note may lie deep inside v rather than be the one
  // passed in.
  if (!appendJson(b_, key, v, failed)) unkept(failed);
  return *this;
}

// BSON lays out an array as a document with the keys "0", "1" and so on; it becomes an array only
// by the type Arr gives it.
Doc Doc::Array() { return Doc(); }
// The counter moves only here and starts at 0 even in a Doc copied from a raw bson_t, so pushing
// onto such a copy of a filled array would repeat the key "0".
std::string Doc::nextKey() { return std::to_string(next_++); }
Doc& Doc::Push(const Doc& d) { return Sub(nextKey(), d); }
Doc& Doc::PushStr(std::string_view v) { return Str(nextKey(), v); }

// The view borrows b_ without a copy, so it is good only while that document lives.
View Doc::Read() const { return View(b_); }

std::string Doc::DebugJSON() const {
  size_t n = 0;
  char* s = bson_as_relaxed_extended_json(b_, &n);
  std::string out = s ? std::string(s, n) : std::string();
  // The text was allocated by libbson and must go back through its own free; a null from a failed
  // conversion is accepted.
  bson_free(s);
  return out;
}

bool View::find(std::string_view key, bson_iter_t* it) const {
  // Scans from the first element, so the first of two equal keys wins. A dot is not a path: "a.b"
  // finds a key of that name, not b inside a.
  return bson_iter_init(it, b_) && bson_iter_find_w_len(it, key.data(), klen(key));
}

bool View::Has(std::string_view key) const {
  bson_iter_t it;
  return find(key, &it);
}

std::string View::Str(std::string_view key) const {
  bson_iter_t it;
  if (!find(key, &it) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  uint32_t n = 0;
  const char* s = bson_iter_utf8(&it, &n);
  return std::string(s, n);
}

std::int64_t View::Int(std::string_view key) const {
  bson_iter_t it;
  // The macro covers int32, int64 and double but not Decimal128, so an integer that Json stored
  // above the signed range reads as 0 here. A double loses its fraction: 2.9 gives 2.
  if (!find(key, &it) || !BSON_ITER_HOLDS_NUMBER(&it)) return 0;
  return bson_iter_as_int64(&it);
}

bool View::Bool(std::string_view key) const {
  bson_iter_t it;
  // Numbers are converted too: a flag stored as 1 reads as true and 0 as false.
  return find(key, &it) && bson_iter_as_bool(&it);
}

double View::Double(std::string_view key) const {
  bson_iter_t it;
  if (!find(key, &it) || !BSON_ITER_HOLDS_NUMBER(&it)) return 0;
  // Doubles are read directly because the integer conversion would cut 2.5 to 2.
  return BSON_ITER_HOLDS_DOUBLE(&it) ? bson_iter_double(&it)
                                     : static_cast<double>(bson_iter_as_int64(&it));
}

std::optional<timefmt::Time> View::OptTime(std::string_view key) const {
  bson_iter_t it;
  if (!find(key, &it) || !BSON_ITER_HOLDS_DATE_TIME(&it)) return std::nullopt;
  return timefmt::Time(std::chrono::milliseconds(bson_iter_date_time(&it)));
}

// An absent date and a stored 1970-01-01 look the same here; OptTime tells them apart.
timefmt::Time View::Time(std::string_view key) const { return OptTime(key).value_or(timefmt::Time{}); }

std::vector<std::string> View::Strs(std::string_view key) const {
  std::vector<std::string> out;
  bson_iter_t it, child;
  if (!find(key, &it) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child)) return out;
  while (bson_iter_next(&child)) {
    // Skipped elements leave no gap, so positions can shift: ["a", 1, "b"] gives "a" and "b".
    if (!BSON_ITER_HOLDS_UTF8(&child)) continue;
    uint32_t n = 0;
    const char* s = bson_iter_utf8(&child, &n);
    out.emplace_back(s, n);
  }
  return out;
}

std::vector<float> View::Floats(std::string_view key) const {
  std::vector<float> out;
  bson_iter_t it, child;
  if (!find(key, &it) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child)) return out;
  while (bson_iter_next(&child)) {
    // Doubles that Floats widened from 32 bits narrow back to the same value; whole numbers stored
    // as integers are taken by the next branch.
    if (BSON_ITER_HOLDS_DOUBLE(&child)) {
      out.push_back(static_cast<float>(bson_iter_double(&child)));
    } else if (BSON_ITER_HOLDS_NUMBER(&child)) {
      out.push_back(static_cast<float>(bson_iter_as_int64(&child)));
    }
  }
  return out;
}

std::vector<Doc> View::Docs(std::string_view key) const {
  std::vector<Doc> out;
  bson_iter_t it, child;
  if (!find(key, &it) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child)) return out;
  while (bson_iter_next(&child)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
    uint32_t n = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&child, &n, &data);
    bson_t sub;
    // sub only points into this document's bytes; the Doc built from it copies them, so the result
    // outlives the view.
    if (bson_init_static(&sub, data, n)) out.emplace_back(&sub);
  }
  return out;
}

std::optional<Doc> View::SubDoc(std::string_view key) const {
  bson_iter_t it;
  if (!find(key, &it) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return std::nullopt;
  uint32_t n = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &n, &data);
  bson_t sub;
  if (!bson_init_static(&sub, data, n)) return std::nullopt;
  return Doc(&sub);
}

nlohmann::json View::Json(std::string_view key) const {
  bson_iter_t it;
  // A missing key and a stored null both give null; Has tells them apart.
  if (!find(key, &it)) return nullptr;
  return ToJson(&it);
}

std::string QuoteMeta(std::string_view text) {
  constexpr std::string_view kMeta = "\\.+*?()[]{}^$|";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Working byte by byte suits UTF-8, since the metacharacters are ASCII and no byte of a longer
    // sequence is.
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The iterator must already stand on an element, as it does after a find or a successful next.
nlohmann::json ToJson(bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_UTF8: {
      uint32_t n = 0;
      const char* s = bson_iter_utf8(it, &n);
      return std::string(s, n);
    }
    case BSON_TYPE_BOOL:
      return bson_iter_bool(it);
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_DATE_TIME:
      // The result is a plain number, so writing it back with Doc::Json stores an int64 and not a
      // date.
      return bson_iter_date_time(it);
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      if (!bson_iter_decimal128(it, &d)) return nullptr;
      return decimalJson(d);
    }
    case BSON_TYPE_DOCUMENT: {
      // Starting from an empty object keeps {} distinct from null. Of two equal keys the last one
      // stays, unlike in View::find.
      nlohmann::json obj = nlohmann::json::object();
      bson_iter_t child;
      if (bson_iter_recurse(it, &child)) {
        while (bson_iter_next(&child)) obj[bson_iter_key(&child)] = ToJson(&child);
      }
      return obj;
    }
    case BSON_TYPE_ARRAY: {
      nlohmann::json arr = nlohmann::json::array();
      bson_iter_t child;
      if (bson_iter_recurse(it, &child)) {
        while (bson_iter_next(&child)) arr.push_back(ToJson(&child));
      }
      return arr;
    }
    default:
      return nullptr;
  }
}

}  // namespace kuvo::storage
