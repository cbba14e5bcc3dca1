#pragma once

// A structured logger: a message plus key/value attributes, written as one text line
// (time=... level=INFO msg=... key=value) or one JSON object per line. Every line is written
// whole, so lines from different threads never interleave: with one call into a sink under a
// mutex shared by a logger and all loggers derived from it, or through a BufferedWriter, which
// holds lines below warning level back for a moment and writes them in batches.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.hpp"
#include "pkg/log/buffered.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::log {

// Severity; a logger writes records at or above its own level.
enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Line shape.
enum class Format { kText, kJSON };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);
// Exactly "debug", "warn" or "error" select those levels; any other text (capitals included)
// gives info.
Level ParseLevel(std::string_view text);
// Exactly "json" gives JSON lines; any other text gives text lines.
Format ParseFormat(std::string_view text);

// The value of one attribute. Converts implicitly from the kinds of values the services log.
class Value {
 public:
  using Strings = std::vector<std::string>;
  using Storage = std::variant<std::string, bool, std::int64_t, std::uint64_t, double, Error,
                               timefmt::Duration, timefmt::Time, Strings, nlohmann::ordered_json>;

  Value() : v_(std::string()) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s == nullptr ? "" : s)) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && std::is_signed_v<T>)
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && std::is_unsigned_v<T>)
  Value(T v) : v_(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}
  // An error is written as its message; no error is written as <nil> (text) or null (JSON).
  Value(Error err) : v_(std::move(err)) {}
  // Durations are written as "1m30s" in text and as integer nanoseconds in JSON.
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<timefmt::Duration>(d)) {}
  // Times are written in RFC 3339 (UTC, up to nine fraction digits).
  template <class D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)
      : v_(std::chrono::time_point_cast<timefmt::Time::duration>(t)) {}
  Value(Strings list) : v_(std::move(list)) {}
  // JSON values are embedded as they are in JSON lines and written compactly in text lines.
  Value(const nlohmann::json& j) : v_(nlohmann::ordered_json(j)) {}
  Value(nlohmann::ordered_json j) : v_(std::move(j)) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// One key/value pair of a record.
struct Attr {
  std::string key;
  Value value;
};

// Receives each finished line, trailing "\n" included, one call per line.
using Sink = std::function<void(std::string_view line)>;

struct Options {
  Level level = Level::kInfo;
  Format format = Format::kText;
  // Where the record time comes from; the system clock when null.
  std::shared_ptr<const timefmt::Clock> clock{};
};

class Logger {
 public:
  explicit Logger(Sink sink, Options opts = {});
  // Writes to *out, flushing after each line; out must outlive the logger.
  explicit Logger(std::ostream* out, Options opts = {});
  // Writes through the buffered writer: records at warning level and above at once (after the
  // lines buffered before them), the others within the writer's interval.
  explicit Logger(std::shared_ptr<BufferedWriter> writer, Options opts = {});

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    LogAttrs(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  // For attribute lists built at run time.
  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  // Writes out the lines a buffered writer still holds; nothing to do for a plain sink.
  void Flush() const;

  bool Enabled(Level level) const { return level >= opts_.level; }
  Level level() const { return opts_.level; }
  Format format() const { return opts_.format; }

  // A logger writing to the same sink whose lines carry attrs before each call's own.
  std::shared_ptr<Logger> With(std::initializer_list<Attr> attrs) const;
  std::shared_ptr<Logger> With(std::span<const Attr> attrs) const;

  // The line a record would produce, trailing "\n" included (exposed for tests and tools).
  std::string FormatLine(timefmt::Time now, Level level, std::string_view msg,
                         std::span<const Attr> attrs) const;

 private:
  struct Output {
    std::mutex mu;
    Sink sink;
    std::shared_ptr<BufferedWriter> buffered;  // when set, used instead of sink, without mu
  };

  void appendLine(std::string& line, timefmt::Time now, Level level, std::string_view msg,
                  std::span<const Attr> attrs) const;
  // Hands a finished line to the buffered writer or the sink.
  void write(Level level, std::string_view line) const;

  std::shared_ptr<Output> out_;
  Options opts_;
  std::vector<Attr> preset_;
};

// The logger of start-up: the level and format words of the configuration, standard output
// through a BufferedWriter (so whoever ends the process calls Flush first).
std::shared_ptr<Logger> NewLogger(std::string_view level, std::string_view format);

// The process-wide logger for services given none. Before SetDefault it writes info-level
// text lines to standard output.
std::shared_ptr<Logger> Default();
// Replaces the process-wide logger; null restores the initial one.
void SetDefault(std::shared_ptr<Logger> logger);

// Collects lines in memory, for tests that assert on what was logged.
class CaptureSink {
 public:
  // Lines without their trailing "\n", in the order written.
  std::vector<std::string> Lines() const;
  // All lines, each ending in "\n".
  std::string Text() const;
  // Each line parsed as JSON (for a JSON-format logger); a line that does not parse is a null.
  std::vector<nlohmann::json> Records() const;
  // True when some line contains part.
  bool Contains(std::string_view part) const;
  void Clear();

  Sink AsSink();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Capture {
  std::shared_ptr<Logger> logger;
  std::shared_ptr<CaptureSink> sink;
};

// A logger that keeps its lines in memory; debug level by default so nothing is filtered.
Capture NewCaptureLogger(Level level = Level::kDebug, Format format = Format::kText);

}  // namespace kuvo::log
