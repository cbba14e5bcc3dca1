/*
 * Gathers the tool definitions of several families into one list and puts them in the registry,
 * and holds the helpers that go with them: a printf-like formatter, a lexical path cleaner, option
 * defaults and readers for JSON input. Control starts in Register, which builds the full list
 * before it touches the registry, so a family that fails to build leaves the registry unchanged.
 * The helpers keep no state between calls. Bad input to them yields a default, a clamped number or
 * a visible marker in the text instead of an error.
 */
#include "internal/tool/builtin/builtin.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/tool/builtin/biz.hpp"
#include "internal/tool/builtin/calc.hpp"
#include "internal/tool/builtin/dates.hpp"
#include "internal/tool/builtin/exec.hpp"
#include "internal/tool/builtin/files.hpp"
#include "internal/tool/builtin/form.hpp"
#include "internal/tool/builtin/units.hpp"
#include "internal/tool/builtin/web.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

// Takes the list by value so its elements can be moved; pass an lvalue through std::move to avoid
// copying every definition first.
void append(std::vector<Def>& out, std::vector<Def> more) {
  for (Def& d : more) out.push_back(std::move(d));
}

std::string fixedDecimals(double v, int decimals) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // The largest doubles have 309 digits before the point, so the buffer runs out only when many
  // decimals are asked for as well; the general form is used then.
  if (r.ec != std::errc()) return detail::formatG(v);
  return std::string(buf, r.ptr);
}

// The value as %v writes it.
std::string plainText(const detail::FormatArg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return detail::formatG(v);
        } else {
          // Every alternative not named above ends here, so a type added to FormatArg must work
          // with std::to_string or get its own branch.
          return std::to_string(v);
        }
      },
      a);
}

// Strings are quoted as text, while integers are taken as code points and quoted as a single
// character. A bool or double gives a marker such as %!q(true).
std::string quoted(const detail::FormatArg& a) {
  if (const auto* s = std::get_if<std::string>(&a)) return unicode::Quote(*s);
  if (const auto* i = std::get_if<std::int64_t>(&a)) {
    return unicode::QuoteRune(static_cast<char32_t>(*i));
  }
  if (const auto* u = std::get_if<std::uint64_t>(&a)) {
    return unicode::QuoteRune(static_cast<char32_t>(*u));
  }
  return "%!q(" + plainText(a) + ")";
}

std::string decimal(const detail::FormatArg& a) {
  if (std::holds_alternative<std::int64_t>(a) || std::holds_alternative<std::uint64_t>(a)) {
    return plainText(a);
  }
  return "%!d(" + plainText(a) + ")";
}

}  // namespace

namespace detail {

std::string formatG(double v) { return kuvo::json::FormatShortFloat(v, 6); }

// Arguments are consumed left to right, one per verb; %% takes none, and surplus arguments are
// ignored.
std::string formatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone % at the end of the format is copied as it is, which also keeps the read of the verb
    // below in bounds.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    int decimals = -1;
    if (verb == '.') {
      std::size_t j = i + 1;
      int n = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        n = n * 10 + (format[j] - '0');
        ++j;
      }
      // The precision counts only when an f follows the digits: %.2f sets decimals to 2 and moves
      // i onto the f, so 3.14159 prints as 3.14. With no digits, %.f means zero decimals.
      if (j < format.size() && format[j] == 'f') {
        decimals = n;
        i = j;
        verb = 'f';
      }
    }
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Too few arguments leave a marker in the output, such as %!d(MISSING), and formatting goes
    // on.
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'q':
        out += quoted(a);
        break;
      case 'd':
        out += decimal(a);
        break;
      case 'f':
        // Precision applies to doubles alone: the integer 3 under %.2f prints as 3, not 3.00.
        if (const auto* d = std::get_if<double>(&a)) {
          out += fixedDecimals(*d, decimals < 0 ? 6 : decimals);
        } else {
          out += plainText(a);
        }
        break;
      default:  // s, v, g and anything unknown
        out += plainText(a);
        break;
    }
  }
  return out;
}

}  // namespace detail

// Works on the text alone and never asks the file system, so symbolic links are not resolved.
// Repeated slashes, "." elements and a trailing slash disappear; an empty result becomes ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where a ".." may no longer take away an element
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Drops the last element of out, but never cuts below dotdot. "/a/../../b" becomes "/b",
      // since a rooted path ignores ".." at the root; "a/../../b" becomes "../b", since a relative
      // one must keep it.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Moves the floor past the ".." just written, so that a later ".." is added after it
        // instead of removing it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Options::fsRoot() const {
  // A blank root selects the default; any other value is cleaned without being trimmed first.
  if (unicode::TrimSpace(FSRoot).empty()) return std::string(kDefaultFSRoot);
  return cleanPath(FSRoot);
}

// Zero and negative limits mean the default, so neither can be used to ask for unlimited reading.
std::int64_t Options::maxRead() const { return MaxReadBytes > 0 ? MaxReadBytes : kDefaultMaxBytes; }

std::int64_t Options::maxWrite() const {
  return MaxWriteBytes > 0 ? MaxWriteBytes : kDefaultMaxBytes;
}

timefmt::Time Options::clock() const {
  return Clock ? Clock->Now() : std::chrono::system_clock::now();
}

void Options::log(std::string_view msg, std::initializer_list<log::Attr> attrs) const {
  if (Logger) Logger->Warn(msg, attrs);
}

// The flag is false for a missing key, a non-string or a blank string. The text comes back
// untrimmed, and a blank string is still returned beside its false flag.
std::pair<std::string, bool> inputString(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return {"", false};
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string()) return {"", false};
  std::string v = it->get<std::string>();
  bool ok = !unicode::TrimSpace(v).empty();
  return {std::move(v), ok};
}

// A missing key or a non-numeric value, even the string "5", gives def. The range is applied last
// and so limits def too; fractions are cut toward zero, 3.9 to 3.
std::int64_t intInput(const nlohmann::json& input, std::string_view key, std::int64_t def,
                      std::int64_t min, std::int64_t max) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = def;
  if (input.is_object()) {
    auto it = input.find(std::string(key));
    if (it != input.end()) {
      // nlohmann's is_number_integer is also true for unsigned values, so they are excluded here
      // and get their own overflow check below.
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        v = it->get<std::int64_t>();
      } else if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        v = u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
      } else if (it->is_number_float()) {
        double d = std::trunc(it->get<double>());
        // Values beyond the integer range saturate; the callers' schemas bound them anyway.
        if (std::isnan(d)) {
          // NaN passes neither range comparison, so without this branch it would reach the cast,
          // which is undefined for it.
          v = def;
        } else if (d >= 9223372036854775808.0) {
          // The bound is 2^63, one above the largest int64, because a double cannot hold that
          // maximum exactly. The lower bound, -2^63, is exact and itself valid, hence the strict
          // comparison there.
          v = kMax;
        } else if (d < -9223372036854775808.0) {
          v = kMin;
        } else {
          v = static_cast<std::int64_t>(d);
        }
      }
    }
  }
  if (v < min) v = min;
  if (v > max) v = max;
  return v;
}

double round(double value, int places) {
  double p = std::pow(10.0, places);
  double scaled = value * p;
  // A value this large has no decimals to round; scaling it would only overflow to infinity.
  if (!std::isfinite(scaled)) return value;
  // Halves go away from zero: 0.125 at two places scales to 12.5, rounds to 13 and returns 0.13.
  return std::round(scaled) / p;
}

kuvo::Result<std::vector<Def>> allDefinitions(const Options& o) {
  // Each family adds its definitions here, in registration order.
  std::vector<Def> defs = DefinitionsWithExec(o);
  append(defs, fsDefinitions(o));
  append(defs, calcDefinitions(o));
  append(defs, convertDefinitions(o));
  append(defs, dateDefinitions(o));
  append(defs, formDefinitions(o));
  // The flag alone is not enough: without an HTTP client the web tools are left out silently.
  if (o.WebEnabled && o.HTTPClient) append(defs, webDefinitions(o));
  if (o.BizEnabled) {
    auto biz = bizDefinitions(o);
    // One failure here discards the families already collected, so the caller gets either the
    // whole list or an error.
    if (!biz) return kuvo::Fail(biz.error());
    append(defs, std::move(*biz));
  }
  return defs;
}

// Stops at the first tool that cannot be ensured; the tools handled before it stay registered, and
// the summary of disabled tools is then not logged.
Error Register(const Context& ctx, tool::Registry& registry, const Options& o) {
  auto defs = allDefinitions(o);
  if (!defs) return defs.error();
  std::vector<std::string> off;
  for (const Def& d : *defs) {
    auto ensured = registry.EnsureBuiltin(ctx, d.Handler, d.Enabled, d.Tool);
    if (!ensured) return ensured.error();
    // A failed field refresh is only logged, since the tool already has a record to work with.
    if (Error err = registry.SyncBuiltinFields(ctx, d.Tool)) {
      o.log("tool alanları tazelenemedi (eski kayıt kullanılıyor)",
            {{"tool", d.Tool.Name}, {"err", err}});
    }
    // A tool counts as off if either its definition or its stored record disables it.
    if (!d.Enabled || ensured->tool.Status == tool::kStatusDisabled) off.push_back(d.Tool.Name);
  }
  if (!off.empty()) {
    o.log("bazı araçlar KAPALI: modele sunulmaz ve çağrılamaz (izin/tanım ekranından açın)",
          {{"kapalı", off}});
  }
  return {};
}

}  // namespace kuvo::tool::builtin
