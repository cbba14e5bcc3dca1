#include <utility>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::json {
namespace {

// The name a refused key is kept under before a collision is settled.
std::string keptName(std::string_view key) {
  std::string out;
  for (char c : unicode::ReplaceInvalidUTF8(key)) {
    if (c == '\0') {
      out += unicode::kReplacement;
    } else {
      out += c;
    }
  }
  return out.empty() ? std::string(unicode::kReplacement) : out;
}

// The members of `in` under names every store keeps, each value made so by `keep`.
template <class Map, class Keep>
Map keepMembers(const Map& in, Keep keep) {
  Map out;
  // Kept keys first: a renamed key never takes the place of one that was sent as it is.
  for (const auto& [k, v] : in) {
    if (KeptKey(k)) out.emplace(k, keep(v));
  }
  for (const auto& [k, v] : in) {
    if (KeptKey(k)) continue;
    std::string name = keptName(k);
    while (out.contains(name)) name += unicode::kReplacement;
    out.emplace(std::move(name), keep(v));
  }
  return out;
}

std::optional<UnkeptKey> findUnkept(const nlohmann::json& v) {
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if (!KeptKey(k)) return UnkeptKey{"", k};
    }
    for (const auto& [k, e] : v.items()) {
      if (auto found = findUnkept(e)) {
        found->Path.insert(0, "." + k);
        return found;
      }
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto found = findUnkept(v[i])) {
        found->Path.insert(0, "[" + std::to_string(i) + "]");
        return found;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool KeptKey(std::string_view key) {
  return !key.empty() && key.find('\0') == std::string_view::npos && unicode::ValidUTF8(key);
}

std::optional<UnkeptKey> FindUnkeptKey(const nlohmann::json& v, std::string_view path) {
  auto found = findUnkept(v);
  if (found) found->Path.insert(0, path);
  return found;
}

std::optional<errors::FieldError> UnkeptKeyError(const nlohmann::json& v, std::string_view path) {
  auto found = FindUnkeptKey(v, path);
  if (!found) return std::nullopt;
  // The reason the user can act on, and the key as it was written (a lone surrogate escape as
  // the escape, not as the bytes it is kept as).
  const bool empty_or_nul = found->Key.empty() || found->Key.find('\0') != std::string::npos;
  std::string message = empty_or_nul ? "anahtar boş olamaz ve NUL karakteri içeremez: "
                                     : "anahtar geçerli UTF-8 değil: ";
  message += unicode::QuoteAsSent(found->Key);
  return errors::FieldError{std::move(found->Path), std::move(message)};
}

nlohmann::json Keepable(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return nlohmann::json(keepMembers(v.get_ref<const nlohmann::json::object_t&>(),
                                        [](const nlohmann::json& e) { return Keepable(e); }));
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(Keepable(e));
      return out;
    }
    case nlohmann::json::value_t::string:
      return unicode::ReplaceInvalidUTF8(v.get_ref<const std::string&>());
    default:
      return v;
  }
}

std::map<std::string, std::string> Keepable(const std::map<std::string, std::string>& m) {
  return keepMembers(m, [](const std::string& s) { return unicode::ReplaceInvalidUTF8(s); });
}

Result<nlohmann::json> ParseKeepable(std::string_view text) {
  auto parsed = Parse(text, {}, Keys::kAsSent);
  if (!parsed) return parsed;
  return Keepable(*parsed);
}

}  // namespace kuvo::json
