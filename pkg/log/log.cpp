/*
 * Formats log calls as single text or JSON lines and hands them to an output. LogAttrs checks the
 * level, reads the clock, has appendLine build the line in a buffer the thread keeps, and passes
 * it to write, which gives it to a BufferedWriter or, under a lock, to a sink. Loggers derived
 * through With share their parent's output and add preset attributes. The process-wide default
 * logger sits in an atomic slot, and a capturing sink keeps lines in memory for later inspection.
 */
#include "pkg/log/log.hpp"

#include <atomic>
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

template <class Int>
void appendInt(std::string& out, Int n) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion always fits and
  // its error code needs no look. No terminating zero is written, hence the append up to r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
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
  // Formatted with an exponent first, only to learn its size: 123456 gives "1.23456e+05", so exp
  // is 5 and the fixed form "123456" is used, while 1000000 gives 6 and stays "1e+06".
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr);
  std::string_view e = s.substr(s.find('e') + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (!e.empty() && e[0] == '+') e.remove_prefix(1);
  int exp = 0;
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  // Reuses buf, so s and e are no longer valid from here on. With exponents of -4 to 5 the fixed
  // form stays far below 64 characters.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Items are joined as they are, and the caller quotes the result as a whole: {"a", "b"} becomes [a
// b], which holds a blank and so is written as "[a b]", while {"a"} stays a bare [a].
std::string joinList(const Value::Strings& list) {
  std::string s = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) s += ' ';
    s += list[i];
  }
  s += ']';
  return s;
}

// Merges several lambdas into one visitor for std::visit. A value type that none of them accepts
// stops the build, so a new type has to be handled in both the text and the JSON form.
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
                 [&](std::int64_t n) { appendInt(out, n); },
                 [&](std::uint64_t n) { appendInt(out, n); },
                 [&](double d) { out += formatFloatG(d); },
                 [&](const kuvo::Error& e) {
                   if (e) {
                     appendTextString(out, e.Message());
                   } else {
                     // Written without quotes, to stand apart from an error whose message is
                     // empty, which comes out as "".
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

// The JSON counterpart of appendTextValue. Durations are plain numbers here, the raw tick count,
// and lists stay real arrays with each item escaped by itself.
void appendJSONValue(std::string& out, const Value& v) {
  std::visit(Overload{
                 [&](const std::string& s) { json::AppendString(out, s); },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](std::int64_t n) { appendInt(out, n); },
                 [&](std::uint64_t n) { appendInt(out, n); },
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

// The text line's time: FormatLogTime, with the date, clock and zone offset formatted once per
// second per thread (a busy server writes many lines within one second) and only the
// milliseconds filled in per line.
void appendLogTime(std::string& out, timefmt::Time t) {
  struct Cached {
    std::int64_t second = 0;
    const date::time_zone* zone = nullptr;
    std::string text;          // FormatLogTime of the whole second: ...T15:30:45.000+03:00
    std::size_t millis_at = 0;  // where its "000" stands; 0 while nothing is cached
  };
  thread_local Cached cache;
  const std::int64_t ns =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(t).time_since_epoch().count();
  std::int64_t second = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before the epoch need moving to the second below: -1 ns
  // gives second 0 and frac -1, which become second -1 and frac 999999999.
  if (frac < 0) {
    second -= 1;
    frac += 1'000'000'000;
  }
  // The second that starts at the zero time is written in its own way (see FormatLogTime).
  if (second == 0) {
    out += timefmt::FormatLogTime(t);
    return;
  }
  const date::time_zone* zone = timefmt::LocalZone();
  // The zone is compared too, so a changed local zone does not reuse text that carries the old
  // offset.
  if (cache.millis_at == 0 || cache.second != second || cache.zone != zone) {
    cache.text = timefmt::FormatLogTime(timefmt::Time{} + std::chrono::seconds(second));
    const std::size_t dot = cache.text.find('.');
    // The digits are patched in place only if ".000" really stands there. Otherwise millis_at
    // stays 0, which marks the cache as empty, and this line and later ones are formatted in full.
    cache.millis_at = dot != std::string::npos && cache.text.compare(dot + 1, 3, "000") == 0
                          ? dot + 1
                          : 0;
    cache.second = second;
    cache.zone = zone;
    if (cache.millis_at == 0) {
      out += timefmt::FormatLogTime(t);
      return;
    }
  }
  // Cut off, not rounded, so 999.9 ms cannot run over into the next second. 45 ms gives the digits
  // 0, 4 and 5.
  const auto ms = static_cast<int>(frac / 1'000'000);
  out.append(cache.text, 0, cache.millis_at);
  out.push_back(static_cast<char>('0' + ms / 100));
  out.push_back(static_cast<char>('0' + ms / 10 % 10));
  out.push_back(static_cast<char>('0' + ms % 10));
  out.append(cache.text, cache.millis_at + 3);
}

void writeStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::shared_ptr<Logger> makeInitialDefault() {
  // Uses a plain sink and not a BufferedWriter, so merely asking for the default logger starts no
  // background thread.
  return std::make_shared<Logger>(Sink(writeStdout), Options{});
}

// Read by every service that was given no logger of its own, often once per event: an atomic
// pointer, so readers never wait on one another.
std::atomic<std::shared_ptr<Logger>>& defaultSlot() {
  // Built on first use, so code that runs during static initialization can already log.
  static std::atomic<std::shared_ptr<Logger>> slot{makeInitialDefault()};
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
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new level is not handled above.
  return "INFO";
}

// Matches exact lower-case names; anything else, such as "WARN" or an empty text, means info.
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

// Only the pointer is kept, so the stream must outlive this logger and those derived from it.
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

// Does nothing for a logger over a sink, which holds back no lines here.
void Logger::Flush() const {
  if (out_->buffered) out_->buffered->Flush();
}

// Formats whatever it is given: the logger's own level is not applied, and the time comes from the
// caller.
std::string Logger::FormatLine(timefmt::Time now, Level level, std::string_view msg,
                               std::span<const Attr> attrs) const {
  std::string line;
  line.reserve(128);
  appendLine(line, now, level, msg, attrs);
  return line;
}

void Logger::appendLine(std::string& line, timefmt::Time now, Level level, std::string_view msg,
                        std::span<const Attr> attrs) const {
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
    // Preset attributes come before those of the call, in the order in which the With calls added
    // them. The text form below does the same.
    for (const Attr& a : preset_) add(a);
    for (const Attr& a : attrs) add(a);
    line += "}\n";
    return;
  }
  line += "time=";
  appendLogTime(line, now);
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
}

void Logger::LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // Checked first, so a disabled line costs neither a clock read nor any formatting.
  if (!Enabled(level)) return;
  const timefmt::Time now = opts_.clock ? opts_.clock->Now() : timefmt::System().Now();
  // Each thread formats its lines in a buffer it keeps, so a line costs no allocation. A line
  // logged from within a sink, while that buffer is in use, gets one of its own.
  thread_local std::string buffer;
  thread_local bool busy = false;
  if (busy) {
    std::string line;
    appendLine(line, now, level, msg, attrs);
    write(level, line);
    return;
  }
  busy = true;
  // Resets the buffer through a destructor so that this also happens when formatting or the sink
  // throws; otherwise busy would stay true and this thread would allocate for every later line.
  struct Done {
    ~Done() {
      buffer.clear();
      // A rare huge line does not keep its memory for the thread's whole life.
      if (buffer.capacity() > 16 * 1024) std::string().swap(buffer);
      busy = false;
    }
  } done;
  appendLine(buffer, now, level, msg, attrs);
  write(level, buffer);
}

void Logger::write(Level level, std::string_view line) const {
  if (out_->buffered) {
    // Warnings and errors are written before this returns, after the lines buffered earlier; lower
    // levels may wait. This relies on the levels being declared in rising order.
    out_->buffered->Write(line, level >= Level::kWarn);
    return;
  }
  // The lock belongs to the shared output, not to one logger, so a logger and its children on
  // different threads take turns at the sink.
  std::lock_guard lock(out_->mu);
  if (out_->sink) out_->sink(line);
}

std::shared_ptr<Logger> Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::span<const Attr>(attrs.begin(), attrs.size()));
}

std::shared_ptr<Logger> Logger::With(std::span<const Attr> attrs) const {
  // The copy shares out_ but has its own preset list, so the parent's lines do not change.
  auto child = std::make_shared<Logger>(*this);
  child->preset_.insert(child->preset_.end(), attrs.begin(), attrs.end());
  return child;
}

std::shared_ptr<Logger> NewLogger(std::string_view level, std::string_view format) {
  Options opts;
  opts.level = ParseLevel(level);
  opts.format = ParseFormat(format);
  // The loggers sharing the writer keep it alive; when the last reference goes, its destructor
  // writes out what is still buffered.
  return std::make_shared<Logger>(BufferedWriter::ForFD(STDOUT_FILENO), std::move(opts));
}

std::shared_ptr<Logger> Default() { return defaultSlot().load(std::memory_order_acquire); }

void SetDefault(std::shared_ptr<Logger> logger) {
  // A null logger brings back a fresh stdout one, so Default never returns null.
  if (!logger) logger = makeInitialDefault();
  // Pairs with the acquire load in Default: a thread that sees the new pointer also sees the
  // finished logger. Callers still holding the old one keep it alive.
  defaultSlot().store(std::move(logger), std::memory_order_release);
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
  // Works on the copy from Lines, so the lock is not held while parsing.
  for (const std::string& l : Lines()) {
    auto parsed = json::Parse(l);
    // A line that does not parse becomes a null record instead of being dropped, so record i still
    // belongs to line i.
    out.push_back(parsed ? std::move(*parsed) : nlohmann::json());
  }
  return out;
}

// Searches line by line, so a part that spans a line end is not found.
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
  // Holds a bare this, so the CaptureSink must outlive the callback.
  return [this](std::string_view line) {
    // Lines are stored without their newline; Text puts it back.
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
