// Numbers compared and read by the values they hold, whatever kind of number holds them.

#include <charconv>
#include <cstdint>
#include <limits>

#include "pkg/json/json.hpp"

namespace kuvo::json {
namespace {

// Every int64, uint64 and double is exactly a long double here (64 bits of mantissa or more), so
// comparing through it is exact.
static_assert(std::numeric_limits<long double>::digits >= 64);

// Needs a number: whatever is not one of the two integer kinds is read as a double, so
// CompareNumbers checks is_number first.
long double valueOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return static_cast<long double>(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<long double>(v.get<std::uint64_t>());
    default:
      return static_cast<long double>(v.get<double>());
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads the sign apart and the digits as an unsigned magnitude, then picks the kind: int64 up to
// 9223372036854775807, uint64 above that, and int64 for negatives. A second sign, a space or an
// exponent fails the digit check.
std::optional<nlohmann::json> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  std::uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
  // Digits alone can still be too many: 18446744073709551616 is one past uint64 and ends here.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (u <= kMax) return nlohmann::json(static_cast<std::int64_t>(u));
    return nlohmann::json(u);
  }
  // "-0" is refused, as an integer cannot keep its sign. kMax + 1 is the magnitude of the smallest
  // int64, so that one still passes.
  if (u == 0 || u > kMax + 1) return std::nullopt;
  // Unsigned subtraction wraps, so this also holds for the smallest int64, whose magnitude does
  // not fit a positive one.
  return nlohmann::json(static_cast<std::int64_t>(0 - u));
}

// "12.00" and "12." both read as 12, while "12.50" and "1.0.0" are refused at the first character
// after the point that is not a zero. ".0" leaves an empty text, which ParseInteger refuses.
std::optional<nlohmann::json> ParseWholeNumber(std::string_view text) {
  if (auto point = text.find('.'); point != std::string_view::npos) {
    for (char c : text.substr(point + 1)) {
      if (c != '0') return std::nullopt;
    }
    text = text.substr(0, point);
  }
  return ParseInteger(text);
}

std::partial_ordering CompareNumbers(const nlohmann::json& a, const nlohmann::json& b) {
  if (!a.is_number() || !b.is_number()) return std::partial_ordering::unordered;
  return valueOf(a) <=> valueOf(b);
}

bool Equal(const nlohmann::json& a, const nlohmann::json& b) {
  // Goes before the type check, since 1 and 1.0 differ in type but are equal here, at any depth.
  if (a.is_number() && b.is_number()) return CompareNumbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!Equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both hold their keys sorted.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !Equal(x.value(), y.value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace kuvo::json
