#include "internal/agent/sniffer.hpp"

#include <re2/re2.h>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kTagOpen = "<tool_call>";
constexpr std::string_view kTagClose = "</tool_call>";
constexpr std::string_view kArrow = "\u2192";

const RE2& textCallPattern() {
  static const RE2 re(
      "(?s)^(?:\u2192\\s*)?([A-Za-z_][A-Za-z0-9_.\\-]*)\\s*\\(?\\s*(\\{.*\\})\\s*\\)?$");
  return re;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '-';
}

bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view dropLineSpace(std::string_view s) {
  while (!s.empty() && isLineSpace(s.front())) s.remove_prefix(1);
  return s;
}

// True when s is shorter than marker and equal to its beginning.
bool properPrefixOf(std::string_view s, std::string_view marker) {
  return !s.empty() && s.size() < marker.size() && marker.starts_with(s);
}

}  // namespace

sniffMode classifyStart(std::string_view text, const ToolNameSet& names) {
  text = dropLineSpace(text);
  if (text.empty()) return sniffMode::sniffUndecided;
  if (text.starts_with(kFence)) {
    text.remove_prefix(kFence.size());
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return sniffMode::sniffUndecided;
    return classifyStart(text.substr(nl + 1), names);
  }
  if (properPrefixOf(text, kTagOpen)) return sniffMode::sniffUndecided;
  if (text.starts_with(kTagOpen)) return sniffMode::sniffHolding;
  // A piece may end inside a fence or inside the arrow's bytes.
  if (properPrefixOf(text, kFence) || properPrefixOf(text, kArrow)) {
    return sniffMode::sniffUndecided;
  }
  if (text.starts_with(kArrow)) {
    text.remove_prefix(kArrow.size());
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty()) return sniffMode::sniffUndecided;
  }
  if (text.front() == '{') return sniffMode::sniffHolding;
  std::size_t n = 0;
  while (n < text.size() && isNameChar(text[n])) ++n;
  if (n == 0) return sniffMode::sniffPassing;
  const std::string_view name = text.substr(0, n);
  if (n == text.size()) {
    for (const auto& t : names) {
      if (t.size() >= name.size() && std::string_view(t).starts_with(name)) {
        return sniffMode::sniffUndecided;
      }
    }
    return sniffMode::sniffPassing;
  }
  if (names.contains(name)) {
    const std::string_view rest = dropLineSpace(text.substr(n));
    if (rest.empty()) return sniffMode::sniffUndecided;
    if (rest.front() == '{' || rest.front() == '(') return sniffMode::sniffHolding;
  }
  return sniffMode::sniffPassing;
}

std::string stripCallWrappers(std::string_view text) {
  std::string s = unicode::TrimSpace(text);
  if (std::string_view(s).starts_with(kFence)) {
    std::string_view v = std::string_view(s).substr(kFence.size());
    const auto nl = v.find('\n');
    if (nl != std::string_view::npos && v.substr(0, nl).find('{') == std::string_view::npos) {
      v.remove_prefix(nl + 1);
    }
    std::string t = unicode::TrimSpace(v);
    if (std::string_view(t).ends_with(kFence)) t.resize(t.size() - kFence.size());
    s = unicode::TrimSpace(t);
  }
  if (std::string_view(s).starts_with(kTagOpen)) {
    std::string t = unicode::TrimSpace(std::string_view(s).substr(kTagOpen.size()));
    if (std::string_view(t).ends_with(kTagClose)) t.resize(t.size() - kTagClose.size());
    s = unicode::TrimSpace(t);
  }
  return s;
}

std::optional<nlohmann::json> decodeCallArgs(std::string_view raw) {
  const std::string trimmed = unicode::TrimSpace(raw);
  if (trimmed.empty() || trimmed == "null") return nlohmann::json::object();
  auto v = json::Parse(trimmed);
  if (!v) return std::nullopt;
  if (v->is_object()) return std::move(*v);
  if (v->is_string()) {
    auto inner = json::Parse(v->get_ref<const std::string&>());
    if (inner && inner->is_object()) return std::move(*inner);
  }
  return std::nullopt;
}

std::optional<TextToolCall> parseTextToolCall(std::string_view text, const ToolNameSet& names) {
  const std::string s = stripCallWrappers(text);
  if (s.empty() || names.empty()) return std::nullopt;
  std::string name;
  std::string args;
  if (RE2::FullMatch(s, textCallPattern(), &name, &args) && names.contains(name)) {
    if (auto decoded = decodeCallArgs(args)) return TextToolCall{name, std::move(*decoded)};
  }
  if (s.front() != '{') return std::nullopt;
  auto obj = json::Parse(s);
  if (!obj || !obj->is_object()) return std::nullopt;
  const nlohmann::json* n = json::Field(*obj, "name");
  if (n == nullptr || !n->is_string() || !names.contains(n->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  const nlohmann::json* raw = json::Field(*obj, "arguments");
  if (raw == nullptr) raw = json::Field(*obj, "parameters");
  std::optional<nlohmann::json> decoded =
      raw == nullptr ? std::optional<nlohmann::json>(nlohmann::json::object())
                     : decodeCallArgs(json::Encode(*raw));
  if (!decoded) return std::nullopt;
  return TextToolCall{n->get<std::string>(), std::move(*decoded)};
}

callSniffer::callSniffer(ToolNameSet names, llm::DeltaFunc out)
    : names_(std::move(names)), out_(std::move(out)) {}

Error callSniffer::Delta(std::string_view piece) {
  switch (mode_) {
    case sniffMode::sniffPassing:
      return out_ ? out_(piece) : Error();
    case sniffMode::sniffHolding:
      buf_.append(piece);
      return {};
    case sniffMode::sniffUndecided:
      buf_.append(piece);
      switch (classifyStart(buf_, names_)) {
        case sniffMode::sniffPassing:
          return flush();
        case sniffMode::sniffHolding:
          mode_ = sniffMode::sniffHolding;
          return {};
        case sniffMode::sniffUndecided:
          return {};
      }
  }
  return {};
}

Error callSniffer::flush() {
  mode_ = sniffMode::sniffPassing;
  if (buf_.empty()) return {};
  std::string held = std::move(buf_);
  buf_.clear();
  return out_ ? out_(held) : Error();
}

std::pair<bool, Error> callSniffer::Finish(llm::Result& result) {
  if (mode_ == sniffMode::sniffHolding && result.ToolCalls.empty()) {
    if (auto call = parseTextToolCall(result.Content, names_)) {
      result.ToolCalls = {llm::ToolCall{std::move(call->name), std::move(call->arguments)}};
      result.Content.clear();
      buf_.clear();
      mode_ = sniffMode::sniffPassing;
      return {true, Error()};
    }
  }
  return {false, flush()};
}

}  // namespace kuvo::agent
