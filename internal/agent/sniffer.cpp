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

// Reads a JSON text as far as it goes. A text cut short fails where its input ends (the parser
// counts the end it read past as one more character), anything else where it goes wrong; and an
// object whose top-level "name" is anything but one of the names can never be a call.
class callPrefixReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit callPrefixReader(const ToolNameSet& names) : names_(names) {}

  // Whether text is the start of a JSON value that has not ended yet and, for an object, that
  // may still name one of the names.
  static bool CutShort(std::string_view text, const ToolNameSet* names) {
    static const ToolNameSet kAny;
    callPrefixReader r(names != nullptr ? *names : kAny);
    r.check_name_ = names != nullptr;
    (void)nlohmann::json::sax_parse(text.begin(), text.end(), &r);
    return !r.other_name_ && r.error_at_ > text.size();
  }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    if (naming()) {
      other_name_ = !names_.contains(s);
      return !other_name_;
    }
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    name_next_ = check_name_ && depth_ == 1 && unicode::EqualFold(k, "name");
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    error_at_ = position;
    return false;
  }

 private:
  bool naming() {
    const bool was = name_next_ && depth_ == 1;
    name_next_ = false;
    return was;
  }
  bool value() {
    other_name_ = naming();
    return !other_name_;
  }
  bool open() {
    if (!value()) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  const ToolNameSet& names_;
  bool check_name_ = false;
  int depth_ = 0;
  bool name_next_ = false;
  bool other_name_ = false;
  std::size_t error_at_ = 0;
};

// text without a last piece that only begins a closing fence, tag or parenthesis.
std::string_view withoutCutCloser(std::string_view text) {
  while (!text.empty() && isLineSpace(text.back())) text.remove_suffix(1);
  for (std::string_view closer : {kFence, kTagClose}) {
    for (std::size_t n = std::min(text.size(), closer.size()); n > 0; --n) {
      if (text.ends_with(closer.substr(0, n))) {
        text.remove_suffix(n);
        while (!text.empty() && isLineSpace(text.back())) text.remove_suffix(1);
        break;
      }
    }
  }
  return text;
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

bool mayBeCall(std::string_view text, const ToolNameSet& names) {
  if (parseTextToolCall(text, names)) return true;
  if (parseTextToolCall(withoutCutCloser(text), names)) return true;
  // The openings classifyStart looks past, then what the call itself would be.
  std::string_view s = dropLineSpace(text);
  if (s.starts_with(kFence)) {
    const auto nl = s.find('\n');
    s = nl == std::string_view::npos ? std::string_view() : dropLineSpace(s.substr(nl + 1));
  }
  if (s.starts_with(kTagOpen)) s = dropLineSpace(s.substr(kTagOpen.size()));
  if (s.starts_with(kArrow)) s = dropLineSpace(s.substr(kArrow.size()));
  if (s.empty()) return true;
  if (s.front() == '{') return callPrefixReader::CutShort(s, &names);
  std::size_t n = 0;
  while (n < s.size() && isNameChar(s[n])) ++n;
  if (!names.contains(s.substr(0, n))) return false;
  std::string_view args = dropLineSpace(s.substr(n));
  if (args.starts_with('(')) args = dropLineSpace(args.substr(1));
  return args.empty() || (args.front() == '{' && callPrefixReader::CutShort(args, nullptr));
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
