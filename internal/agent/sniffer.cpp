#include "internal/agent/sniffer.hpp"

#include <algorithm>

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view dropLineSpace(std::string_view s) {
  while (!s.empty() && isLineSpace(s.front())) s.remove_prefix(1);
  return s;
}

// True when s is shorter than marker and equal to its beginning.
bool properPrefixOf(std::string_view s, std::string_view marker) {
  return !s.empty() && s.size() < marker.size() && marker.starts_with(s);
}

// The rest of a character that the text ends inside of, made some character, or "" when the
// text does not end inside one.
std::string restOfCutChar(std::string_view text) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto lead = static_cast<unsigned char>(text[text.size() - back]);
    if (lead < 0x80) return "";
    if (lead < 0xC0) continue;  // a continuation byte: the lead is further back
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::string rest;
    for (std::size_t k = back; k < need; ++k) {
      // The lowest second byte each lead allows.
      const char c = k == 1 && lead == 0xE0 ? '\xA0' : k == 1 && lead == 0xF0 ? '\x90' : '\x80';
      rest.push_back(c);
    }
    return rest;
  }
  return "";
}

// The white space trimmed around a written call that takes more than one byte.
const std::vector<std::string>& wideSpaces() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (char32_t r = 0x80; r <= 0xFFFF; ++r) {
      if (unicode::IsSpace(r)) out.push_back(unicode::EncodeRune(r));
    }
    return out;
  }();
  return all;
}

// What completes each marker of a written call, and a wide white space, that the text ends
// inside of (one white space stands for all: they are trimmed alike).
std::vector<std::string> restsOfCutMarkers(std::string_view text) {
  std::vector<std::string> out;
  const auto restOf = [&](std::string_view marker) {
    for (std::size_t n = std::min(text.size(), marker.size() - 1); n > 0; --n) {
      if (text.ends_with(marker.substr(0, n))) {
        out.emplace_back(marker.substr(n));
        return true;
      }
    }
    return false;
  };
  for (std::string_view marker : {kFence, kTagOpen, kTagClose, kArrow}) restOf(marker);
  for (const std::string& space : wideSpaces()) {
    if (restOf(space)) break;
  }
  return out;
}

// What makes the name the text ends with an offered one that a call can be written with: the
// rest of the first such name it begins (all of one when it ends with no name characters), or
// nothing.
std::optional<std::string> restOfName(std::string_view text, const ToolNameSet& names) {
  std::size_t n = 0;
  while (n < text.size() && isNameChar(text[text.size() - 1 - n])) ++n;
  const std::string_view begun = text.substr(text.size() - n);
  for (auto it = names.lower_bound(begun);
       it != names.end() && std::string_view(*it).starts_with(begun); ++it) {
    const std::string& name = *it;
    if (!name.empty() && !isDigit(name.front()) && name.front() != '.' && name.front() != '-' &&
        std::all_of(name.begin(), name.end(), isNameChar)) {
      return name.substr(n);
    }
  }
  return std::nullopt;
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

namespace {

// Arguments given as a value: an object, or a string that holds one; null gives {}. Their keys
// are the ones the model wrote (read as sent) made keepable, so that two of them never become
// one member and the tool never sees a key that is not UTF-8.
std::optional<nlohmann::json> callArgsOf(const nlohmann::json& v) {
  if (v.is_null()) return nlohmann::json::object();
  if (v.is_object()) return json::Keepable(v);
  if (v.is_string()) {
    auto inner = json::ParseKeepable(v.get_ref<const std::string&>());
    if (inner && inner->is_object()) return std::move(*inner);
  }
  return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> decodeCallArgs(std::string_view raw) {
  const std::string trimmed = unicode::TrimSpace(raw);
  if (trimmed.empty()) return nlohmann::json::object();
  auto v = json::Parse(trimmed, {}, json::Keys::kAsSent);
  if (!v) return std::nullopt;
  return callArgsOf(*v);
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
  auto obj = json::Parse(s, {}, json::Keys::kAsSent);
  if (!obj || !obj->is_object()) return std::nullopt;
  const nlohmann::json* n = json::Field(*obj, "name");
  if (n == nullptr || !n->is_string() || !names.contains(n->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  const nlohmann::json* raw = json::Field(*obj, "arguments");
  if (raw == nullptr) raw = json::Field(*obj, "parameters");
  std::optional<nlohmann::json> decoded =
      raw == nullptr ? std::optional<nlohmann::json>(nlohmann::json::object()) : callArgsOf(*raw);
  if (!decoded) return std::nullopt;
  return TextToolCall{n->get<std::string>(), std::move(*decoded)};
}

bool mayBeCall(std::string_view text, const ToolNameSet& names) {
  if (names.empty()) return false;
  // Whatever the text is, the parser decides: it may be a call when some text that begins with
  // it is one. The texts tried end the text as briefly as it can be ended, with and without a
  // call's own "name" and "arguments" (the last of a repeated member is the one that counts).
  const auto call = [&names](std::string_view t) {
    return parseTextToolCall(t, names).has_value();
  };
  if (call(text)) return true;
  const std::string naming =
      "\"name\":" + json::Encode(nlohmann::json(*names.begin())) + ",\"arguments\":{}";
  const std::vector<std::string> marker_rests = restsOfCutMarkers(text);
  const std::string whole(text);
  // In every call, its arguments or the object it is written as begin at the text's first
  // brace.
  if (const std::size_t brace = text.find('{'); brace != std::string_view::npos) {
    if (const auto v = json::ReadOpenEnd(text.substr(brace))) {
      const std::string cut_char = restOfCutChar(text);
      if (call(whole + cut_char + v->close)) return true;
      if (v->outer_object &&
          call(whole + cut_char + v->inner + (v->outer_empty ? "" : ",") + naming + "}")) {
        return true;
      }
    }
    for (const std::string& r : marker_rests) {
      if (call(whole + r)) return true;
    }
    return false;
  }
  // Before the arguments: the rest of a marker, of a name or of a fence's first line, then
  // arguments or a call's object.
  std::vector<std::string> begun = {whole};
  for (const std::string& r : marker_rests) begun.push_back(whole + r);
  for (const std::string& b : begun) {
    std::vector<std::string> named = {b, b + "\n"};
    if (auto r = restOfName(b, names)) named.push_back(b + *r);
    for (const std::string& n : named) {
      if (call(n + "{}") || call(n + "{" + naming + "}")) return true;
    }
  }
  return false;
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

Error callSniffer::Abandon(llm::Result& result) {
  if (mode_ == sniffMode::sniffHolding && mayBeCall(buf_, names_)) {
    // Everything the generation wrote is the held text: none of it reaches the client, through
    // the final or the interrupted frame either.
    result.Content.clear();
    buf_.clear();
    mode_ = sniffMode::sniffPassing;
    return {};
  }
  return flush();
}

}  // namespace kuvo::agent
