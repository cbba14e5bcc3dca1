#include "pkg/log/log.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <system_error>

#include <unistd.h>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::log {
namespace {

// Text values are bare unless they would be misread: empty, or holding a blank, "=", a quote,
// white space, an unprintable rune or invalid UTF-8. A backslash alone stays bare.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    const unicode::Decoded d = unicode::DecodeRune(s.substr(i));
    if (d.size <= 1 || unicode::IsSpace(d.rune) || !unicode::IsPrint(d.rune)) {
      // A width-1 decode of a byte >= 0x80 is always an invalid sequence.
      return true;
    }
    i += d.size;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += unicode::Quote(s);
  } else {
    out += s;
  }
}

// The shortest form that reads back exactly, switching to an exponent below 1e-4 and from 1e6
// on ("1e+06", "1.5e-05"); NaN and infinities as "NaN", "+Inf", "-Inf".
std::string formatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr);
  std::string_view e = s.substr(s.find('e') + 1);
  if (!e.empty() && e[0] == '+') e.remove_prefix(1);
  int exp = 0;
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string joinList(const Value::Strings& list) {
  std::string s = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) s += ' ';
    s += list[i];
  }
  s += ']';
  return s;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void appendTextValue(std::string& out, const Value& v) {
  std::visit(Overload{
                 [&](const std::string& s) { appendTextString(out, s); },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](std::int64_t n) { out += std::to_string(n); },
                 [&](std::uint64_t n) { out += std::to_string(n); },
                 [&](double d) { out += formatFloatG(d); },
                 [&](const kuvo::Error& e) {
                   if (e) {
                     appendTextString(out, e.Message());
                   } else {
                     out += "<nil>";
                   }
                 },
                 [&](timefmt::Duration d) { appendTextString(out, timefmt::FormatDuration(d)); },
                 [&](timefmt::Time t) { appendTextString(out, timefmt::FormatRFC3339Nano(t)); },
                 [&](const Value::Strings& l) { appendTextString(out, joinList(l)); },
                 [&](const nlohmann::ordered_json& j) { appendTextString(out, json::Encode(j)); },
             },
             v.storage());
}

void appendJSONValue(std::string& out, const Value& v) {
  std::visit(Overload{
                 [&](const std::string& s) { json::AppendString(out, s); },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](std::int64_t n) { out += std::to_string(n); },
                 [&](std::uint64_t n) { out += std::to_string(n); },
                 [&](double d) { out += json::FormatFloat(d); },
                 [&](const kuvo::Error& e) {
                   if (e) {
                     json::AppendString(out, e.Message());
                   } else {
                     out += "null";
                   }
                 },
                 [&](timefmt::Duration d) { out += std::to_string(d.count()); },
                 [&](timefmt::Time t) { json::AppendString(out, timefmt::FormatRFC3339Nano(t)); },
                 [&](const Value::Strings& l) {
                   out += '[';
                   for (std::size_t i = 0; i < l.size(); ++i) {
                     if (i > 0) out += ',';
                     json::AppendString(out, l[i]);
                   }
                   out += ']';
                 },
                 [&](const nlohmann::ordered_json& j) { out += json::Encode(j); },
             },
             v.storage());
}

void writeStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::shared_ptr<Logger> makeInitialDefault() {
  return std::make_shared<Logger>(Sink(writeStdout), Options{});
}

std::mutex& defaultMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Logger>& defaultSlot() {
  static std::shared_ptr<Logger> slot = makeInitialDefault();
  return slot;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

Format ParseFormat(std::string_view text) { return text == "json" ? Format::kJSON : Format::kText; }

Logger::Logger(Sink sink, Options opts)
    : out_(std::make_shared<Output>()), opts_(std::move(opts)) {
  out_->sink = std::move(sink);
}

Logger::Logger(std::ostream* out, Options opts)
    : Logger(Sink([out](std::string_view line) {
               out->write(line.data(), static_cast<std::streamsize>(line.size()));
               out->flush();
             }),
             std::move(opts)) {}

Logger::Logger(std::shared_ptr<BufferedWriter> writer, Options opts)
    : out_(std::make_shared<Output>()), opts_(std::move(opts)) {
  out_->buffered = std::move(writer);
}

void Logger::Flush() const {
  if (out_->buffered) out_->buffered->Flush();
}

std::string Logger::FormatLine(timefmt::Time now, Level level, std::string_view msg,
                               std::span<const Attr> attrs) const {
  std::string line;
  line.reserve(128);
  if (opts_.format == Format::kJSON) {
    line += "{\"time\":";
    json::AppendString(line, timefmt::FormatRFC3339Nano(now));
    line += ",\"level\":";
    json::AppendString(line, LevelName(level));
    line += ",\"msg\":";
    json::AppendString(line, msg);
    auto add = [&](const Attr& a) {
      line += ',';
      json::AppendString(line, a.key);
      line += ':';
      appendJSONValue(line, a.value);
    };
    for (const Attr& a : preset_) add(a);
    for (const Attr& a : attrs) add(a);
    line += "}\n";
    return line;
  }
  line += "time=";
  line += timefmt::FormatLogTime(now);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  appendTextString(line, msg);
  auto add = [&](const Attr& a) {
    line += ' ';
    appendTextString(line, a.key);
    line += '=';
    appendTextValue(line, a.value);
  };
  for (const Attr& a : preset_) add(a);
  for (const Attr& a : attrs) add(a);
  line += '\n';
  return line;
}

void Logger::LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  const timefmt::Time now = opts_.clock ? opts_.clock->Now() : timefmt::System().Now();
  const std::string line = FormatLine(now, level, msg, attrs);
  if (out_->buffered) {
    out_->buffered->Write(line, level >= Level::kWarn);
    return;
  }
  std::lock_guard lock(out_->mu);
  if (out_->sink) out_->sink(line);
}

std::shared_ptr<Logger> Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::span<const Attr>(attrs.begin(), attrs.size()));
}

std::shared_ptr<Logger> Logger::With(std::span<const Attr> attrs) const {
  auto child = std::make_shared<Logger>(*this);
  child->preset_.insert(child->preset_.end(), attrs.begin(), attrs.end());
  return child;
}

std::shared_ptr<Logger> NewLogger(std::string_view level, std::string_view format) {
  Options opts;
  opts.level = ParseLevel(level);
  opts.format = ParseFormat(format);
  return std::make_shared<Logger>(BufferedWriter::ForFD(STDOUT_FILENO), std::move(opts));
}

std::shared_ptr<Logger> Default() {
  std::lock_guard lock(defaultMu());
  return defaultSlot();
}

void SetDefault(std::shared_ptr<Logger> logger) {
  if (!logger) logger = makeInitialDefault();
  std::lock_guard lock(defaultMu());
  defaultSlot() = std::move(logger);
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string CaptureSink::Text() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const std::string& l : lines_) {
    all += l;
    all += '\n';
  }
  return all;
}

std::vector<nlohmann::json> CaptureSink::Records() const {
  std::vector<nlohmann::json> out;
  for (const std::string& l : Lines()) {
    auto parsed = json::Parse(l);
    out.push_back(parsed ? std::move(*parsed) : nlohmann::json());
  }
  return out;
}

bool CaptureSink::Contains(std::string_view part) const {
  std::lock_guard lock(mu_);
  for (const std::string& l : lines_) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

void CaptureSink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

Sink CaptureSink::AsSink() {
  return [this](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  };
}

Capture NewCaptureLogger(Level level, Format format) {
  auto sink = std::make_shared<CaptureSink>();
  Options opts;
  opts.level = level;
  opts.format = format;
  // The sink lives as long as any logger holding this callback.
  Sink fn = [sink, inner = sink->AsSink()](std::string_view line) { inner(line); };
  return Capture{std::make_shared<Logger>(std::move(fn), std::move(opts)), sink};
}

}  // namespace kuvo::log
