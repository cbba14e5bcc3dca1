#include "internal/mongostore/text_filter.hpp"

#include "pkg/unicode/unicode.hpp"

namespace kuvo::mongostore {

std::string EscapeRegex(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\.+*?()[]{}^$|";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::optional<storage::Doc> ContainsIgnoringCase(std::string_view query) {
  const std::string q = unicode::TrimSpace(query);
  if (q.empty()) return std::nullopt;
  storage::Doc cond;
  cond.Str("$regex", EscapeRegex(q)).Str("$options", "i");
  return cond;
}

}  // namespace kuvo::mongostore
