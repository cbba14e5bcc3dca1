#pragma once

// Times and durations in the text forms the system's wire formats and logs use.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace date {
class time_zone;
}

namespace kuvo::timefmt {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

inline const Error kErrInvalidDuration = errors::New("time: invalid duration");
inline const Error kErrInvalidTime = errors::New("time: invalid RFC 3339 time");

// Durations as "1h30m", "-1.5s", "300ms", "2h45m0.5s", "1us" / "1µs" / "1μs", "0".
// Units: ns, us, µs, μs, ms, s, m, h. The empty string, a number without unit (except "0"),
// an unknown unit and values beyond ±292 years are errors wrapping kErrInvalidDuration.
Result<Duration> ParseDuration(std::string_view s);
// "0s", "1.5s", "1m30s", "2h0m0s", "300ms", "1µs", "-1.5s".
std::string FormatDuration(Duration d);

// The zero time of this system is the epoch (a default-constructed Time): records whose time was
// never set hold it, and IsZero tells them apart. The formatters write it as the conventional
// zero instant "0001-01-01T00:00:00Z" (Time cannot hold year 1), and ParseRFC3339 reads that text
// back as kZeroTime, so "never" survives a round trip through JSON.
inline constexpr Time kZeroTime{};
inline bool IsZero(Time t) { return t == kZeroTime; }

// "2024-05-01T12:30:45.123456789Z": UTC, up to nine fraction digits, trailing zeros dropped
// (no fraction at all on whole seconds).
std::string FormatRFC3339Nano(Time t);
// "2024-05-01T12:30:45Z": UTC, fraction truncated.
std::string FormatRFC3339(Time t);
// "2024-05-01T15:30:45.123+03:00": the local zone, exactly three fraction digits (truncated),
// "Z" instead of a zero offset. The local zone is $TZ when set (empty means
// UTC), else the system's zone, else UTC.
std::string FormatLogTime(Time t);
// The process's local zone, the one every zone named "Local" means: $TZ when set (empty or
// "UTC" means UTC, a leading ":" is ignored), else the system's zone. nullptr stands for UTC,
// also when the zone database cannot tell. $TZ is read on every call.
const date::time_zone* LocalZone();
// Like FormatRFC3339Nano but in the local zone (as FormatLogTime picks it) with its offset.
std::string FormatRFC3339NanoLocal(Time t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" (upper-case T and Z; fraction digits
// beyond nine are ignored). Errors wrap kErrInvalidTime. Years outside about 1678..2261 cannot be
// held by Time and are errors, except the zero instant 0001-01-01T00:00:00Z, read as kZeroTime.
Result<Time> ParseRFC3339(std::string_view s);

// A reading of a clock that nobody sets: only differences between two of them mean anything.
using Instant = std::chrono::steady_clock::time_point;

// Where services read the current time, so tests can move it. Now is the wall clock, for
// times that people read and records keep; Steady is for pacing, holds and deadlines, which a
// step of the wall clock (an NTP step, a clock set by hand) must not stretch or cut short.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual Instant Steady() const { return std::chrono::steady_clock::now(); }
};

class SystemClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
};

// A process-wide SystemClock, for callers given no clock.
const Clock& System();

// A clock that moves only when told; safe to share between threads.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(Time start) : now_(start) {}

  Time Now() const override;
  Instant Steady() const override;
  // Steps the wall clock to t, as an NTP step or a hand would: Steady does not move.
  void Set(Time t);
  // Lets d pass: both readings move by d.
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
  Instant steady_{};
};

}  // namespace kuvo::timefmt
